/*
 * Orders two NUL-terminated texts without regard to letter case, one character at a time. Equal
 * characters pass without a case routine; differing ones are upper-cased and compared again, and
 * the first pair that still differs decides. The narrow and wide loops match except that one
 * compares signed and the other unsigned values.
 */
#include "expr/CompareNoCase.h"

#include <cstring>
#include <type_traits>

#include "platform/CharCase.h"

namespace Z::Str {
namespace {

// The one-character forms of the Char* routines carry the character in the pointer's low word.
template <typename C>
C OneCharacter(C* (*convert)(C*), C c) {
  using Unsigned = std::conditional_t<sizeof(C) == 1, uint8_t, char16_t>;
  // Going through the unsigned type prevents sign extension: 0xE4 must arrive as 0xE4, because
  // with any higher bits set the routine would take the value for a string's address.
  auto* carried = reinterpret_cast<C*>(static_cast<uintptr_t>(static_cast<Unsigned>(c)));
  return static_cast<C>(reinterpret_cast<uintptr_t>(convert(carried)));
}

// Copies the unit bytewise, since a text inside bytecode can start at an odd address.
char16_t UnitAt(const char16_t* text, uint64_t index) {
  char16_t unit;
  std::memcpy(&unit, reinterpret_cast<const uint8_t*>(text) + 2 * index, sizeof unit);
  return unit;
}

}  // namespace

char UpperCharA(const Nano::Environment* environment, char c) {
  const Platform::RtlUpperCharFn upper = environment != nullptr ? environment->UpperCharRoutine() : nullptr;
  return upper != nullptr ? upper(c) : OneCharacter(Platform::CharUpperA, c);
}

char LowerCharA(char c) { return OneCharacter(Platform::CharLowerA, c); }

char16_t UpperCharW(const Nano::Environment* environment, char16_t c) {
  return environment != nullptr ? environment->Upcase(c) : OneCharacter(Platform::CharUpperW, c);
}

char16_t LowerCharW(const Nano::Environment* environment, char16_t c) {
  return environment != nullptr ? environment->Downcase(c) : OneCharacter(Platform::CharLowerW, c);
}

int CompareNoCaseA(const Nano::Environment* environment, const char* left, const char* right) {
  for (uint64_t i = 0;; ++i) {
    const char a = left[i];
    const char b = right[i];
    // Tested before any folding, so neither text is read past its end: "ab" against "abc" stops at
    // index 2 with -1.
    if (a == 0 || b == 0) return a == b ? 0 : (a == 0 ? -1 : 1);
    if (a == b) continue;
    // Bytes from 0x80 up turn negative, so 0xC4 (-60) sorts before 'A' (65).
    const auto ua = static_cast<int8_t>(UpperCharA(environment, a));
    const auto ub = static_cast<int8_t>(UpperCharA(environment, b));
    if (ua != ub) return ua < ub ? -1 : 1;
  }
}

int CompareNoCaseW(const Nano::Environment* environment, const char16_t* left, const char16_t* right) {
  for (uint64_t i = 0;; ++i) {
    const char16_t a = UnitAt(left, i);
    const char16_t b = UnitAt(right, i);
    if (a == 0 || b == 0) return a == b ? 0 : (a == 0 ? -1 : 1);
    if (a == b) continue;
    const char16_t ua = UpperCharW(environment, a);
    const char16_t ub = UpperCharW(environment, b);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
}

}  // namespace Z::Str
