#pragma once
#include <cstdint>

#include "cx/IBinStr.h"

namespace CX::Str {

// Hexadecimal text, two digits per byte, high nibble first. Letter case 2 writes upper-case
// digits, any other value lower-case ones; decoding takes both.
class HexBinStr final : public IBinStr {
 public:
  static constexpr uint32_t kUpperCase = 2;

  explicit HexBinStr(uint32_t letterCase) : letterCase_(letterCase) {}

  Result EncodeToString(const void* data, uint64_t size, String& out) const override;
  Result Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const override;
  // 16 "cStrInputLen must be a multiple of two" for an odd length, checked first.
  Result Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const override;
  uint64_t GetStrLenFromBinSize(const void* data, uint64_t size) const override;
  uint64_t GetBinSizeFromStrLen(const char* text, uint64_t length) const override;

  // The digit arithmetic, shared with the kit's own hex encoder. EncodeDigits writes 2 × size
  // characters; DecodeDigits reads 2 × size characters and writes size bytes.
  static void EncodeDigits(const uint8_t* data, uint64_t size, char* out, uint32_t letterCase);
  static void DecodeDigits(const char* text, uint64_t size, uint8_t* out);

 private:
  uint32_t letterCase_;
};

}  // namespace CX::Str
