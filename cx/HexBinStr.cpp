/*
 * Converts bytes to hexadecimal text and back. The buffer methods check the capacity against the
 * length helpers, then run the static digit loops, which check nothing and rely on their caller
 * for room. EncodeToString goes through the base class, which sizes the string and calls back into
 * Encode.
 */
#include "cx/HexBinStr.h"

namespace CX::Str {
namespace {

// Upper-case digits come first, so an offset of 16 selects the lower-case set.
constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";

// A digit's value; characters outside the digits are not refused but take the arithmetic
// of '0' to '9'.
inline uint32_t Nibble(char c) {
  const uint32_t code = static_cast<unsigned char>(c);
  // 'A' is 65 and 65 - 55 = 10; below, 'a' is 97 and 97 - 87 = 10.
  if (code >= 'A' && code <= 'F') return code - 55;
  if (code >= 'a' && code <= 'f') return code - 87;
  return code - 48;
}

}  // namespace

void HexBinStr::EncodeDigits(const uint8_t* data, uint64_t size, char* out, uint32_t letterCase) {
  const char* digits = letterCase == kUpperCase ? kDigits : kDigits + 16;
  for (uint64_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
}

void HexBinStr::DecodeDigits(const char* text, uint64_t size, uint8_t* out) {
  for (uint64_t i = 0; i < size; ++i) {
    // "4f" gives 16 * 4 + 15 = 79; the cast keeps the low byte when other characters take the sum
    // out of range.
    out[i] = static_cast<uint8_t>(16 * Nibble(text[2 * i]) + Nibble(text[2 * i + 1]));
  }
}

Result HexBinStr::EncodeToString(const void* data, uint64_t size, String& out) const {
  return EncodeIntoString(data, size, out);
}

Result HexBinStr::Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const {
  if (capacity < GetStrLenFromBinSize(data, size)) {
    return Result::Text(6, "Output buffer to small. See GetStrLenFromBinSize");
  }
  EncodeDigits(static_cast<const uint8_t*>(data), size, out, letterCase_);
  return Result::Ok();
}

Result HexBinStr::Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const {
  // Halving an odd length would silently drop the last character.
  if (cStrInputLen % 2 != 0) return Result::Text(16, "cStrInputLen must be a multiple of two");
  if (capacity < GetBinSizeFromStrLen(text, cStrInputLen)) {
    return Result::Text(6, "Output buffer to small. See GetBinSizeFromStrLen");
  }
  DecodeDigits(text, cStrInputLen / 2, static_cast<uint8_t*>(out));
  return Result::Ok();
}

uint64_t HexBinStr::GetStrLenFromBinSize(const void*, uint64_t size) const { return 2 * size; }

uint64_t HexBinStr::GetBinSizeFromStrLen(const char*, uint64_t length) const { return length / 2; }

}  // namespace CX::Str
