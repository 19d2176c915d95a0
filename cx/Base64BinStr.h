#pragma once
#include <cstdint>

#include "cx/IBinStr.h"

namespace CX::Str {

// Base64 with the standard alphabet and '=' padding. Decoding refuses only a length that is
// not a multiple of 4 (16, after the capacity test); characters outside the alphabet count as 0.
class Base64BinStr final : public IBinStr {
 public:
  Result EncodeToString(const void* data, uint64_t size, String& out) const override;
  Result Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const override;
  Result Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const override;
  // 4 characters per started group of 3 bytes; the data is not read.
  uint64_t GetStrLenFromBinSize(const void* data, uint64_t size) const override;
  // Reads the last two characters for the padding; 0 for a length that is not a multiple of 4.
  uint64_t GetBinSizeFromStrLen(const char* text, uint64_t length) const override;
};

}  // namespace CX::Str
