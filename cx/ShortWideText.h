#pragma once
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "cx/WideString.h"

namespace Z {

// A terminated wide text kept inside its owner up to `N` units, in a string of its own beyond
// that: paths and names are mostly short, and a short one then costs no allocation.
template <size_t N>
class ShortWideText {
 public:
  ShortWideText() { inline_[0] = 0; }
  ShortWideText(const ShortWideText&) = delete;
  ShortWideText& operator=(const ShortWideText&) = delete;

  // Copies `length` units, which may lie unaligned, and adds the terminator. False, the text as
  // it was, when a long text cannot be had.
  bool Assign(const void* units, size_t length) {
    WChar* room = Prepare(length);
    if (room == nullptr) return false;
    if (length != 0) std::memcpy(room, units, length * sizeof(WChar));
    return true;
  }
  // Room for a text of `length` units, terminated, for the caller to fill in; null, the text
  // as it was, when a long text cannot be had.
  WChar* Prepare(size_t length) {
    if (length <= N) {
      inline_[length] = 0;
      data_ = inline_;
      length_ = length;
      return inline_;
    }
    try {
      long_.resize(length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    data_ = long_.c_str();
    length_ = length;
    return long_.data();
  }
  // The same for a terminated text; null is the empty text.
  bool Assign(const WChar* text) {
    return Assign(text, text != nullptr ? std::char_traits<WChar>::length(text) : 0);
  }
  // Takes over a string's text.
  void Take(WString&& text) {
    long_ = std::move(text);
    data_ = long_.c_str();
    length_ = long_.size();
  }

  const WChar* c_str() const { return data_; }
  const WChar* data() const { return data_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  WChar inline_[N + 1];
  WString long_;
  const WChar* data_ = inline_;
  size_t length_ = 0;
};

}  // namespace Z
