#pragma once
// The kit's own hexadecimal encoder: the foundation's hex arithmetic with bare statuses
// (0, 6, 16, 22) and the kit's strings.
#include <cstdint>

#include "cx/WideString.h"

namespace Z::Str {

class HexBinStr {
 public:
  static constexpr uint32_t kUpperCase = 2;

  explicit HexBinStr(uint32_t letterCase) : letterCase_(letterCase) {}

  // Writes 2 × size digits, no terminator; 6 when the capacity is short.
  virtual uint32_t Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const;
  // 16 for an odd length (checked first), 6 when the capacity is short; no character is refused.
  virtual uint32_t Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const;
  virtual uint64_t GetStrLenFromBinSize(const void* data, uint64_t size) const;
  virtual uint64_t GetBinSizeFromStrLen(const char* text, uint64_t length) const;
  // Appends the digits to `out`, unchanged on failure. Below 8192 characters the digits go
  // through a stack buffer, otherwise through a block of heap 0 (22 when there is none).
  virtual uint32_t AppendEncoded(const void* data, uint64_t size, Z::String& out) const;

 private:
  uint32_t letterCase_;
};

}  // namespace Z::Str
