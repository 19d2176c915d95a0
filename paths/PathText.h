#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cx/WideString.h"

// Small tests on Windows path texts that the path services share. Comparisons without case fold
// ASCII letters only, as the C library's wide comparisons do in its default locale.
namespace Z::Paths::PathText {

inline WStringView View(const WChar* text) { return text != nullptr ? WStringView(text) : WStringView(); }

inline bool IsAsciiLetter(WChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

template <typename C>
inline C Fold(C c) {
  return c >= C('A') && c <= C('Z') ? static_cast<C>(c + (C('a') - C('A'))) : c;
}

// Orders texts as the C library's case-insensitive comparisons do: ASCII letters folded to
// lower case, every other unit by its value.
struct NoCaseLess {
  template <typename S>
  bool operator()(const S& a, const S& b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
      const auto x = Fold(a[i]);
      const auto y = Fold(b[i]);
      if (x != y) return static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(x)>>(x)) <
                         static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(y)>>(y));
    }
    return a.size() < b.size();
  }
};

inline bool EqualNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

inline bool StartsWithNoCase(WStringView text, WStringView prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// A prefix that ends a component: the text ends right after it or goes on with a backslash, or
// the prefix itself ends with one. "C:\Mounts\Data" is no prefix of "C:\Mounts\DataX".
inline bool StartsWithComponentsNoCase(WStringView text, WStringView prefix) {
  if (!StartsWithNoCase(text, prefix)) return false;
  return text.size() == prefix.size() || text[prefix.size()] == u'\\' || (!prefix.empty() && prefix.back() == u'\\');
}

// "\\?\" or "\\.\" taken off the front.
inline WStringView WithoutWin32Prefix(WStringView path) {
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
      path[3] == u'\\')
    return path.substr(4);
  return path;
}

// A letter, a colon and a backslash.
inline bool IsDosPath(WStringView path) {
  return path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

}  // namespace Z::Paths::PathText
