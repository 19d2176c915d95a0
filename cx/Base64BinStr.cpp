/*
 * Turns bytes into Base64 text and back, through a 64-character alphabet and a reverse table built
 * from it at compile time. Encode and Decode first ask the matching size method how much room the
 * result needs and refuse a smaller buffer with 6 before writing anything. Neither writes a
 * terminator, so callers take the length of the output from the size methods.
 */
#include "cx/Base64BinStr.h"

#include <array>

namespace CX::Str {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value outside the alphabet, '=' included, decodes as 0.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The 6-bit value of a text character.
inline uint32_t Value(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

Result Base64BinStr::EncodeToString(const void* data, uint64_t size, String& out) const {
  return EncodeIntoString(data, size, out);
}

Result Base64BinStr::Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const {
  if (capacity < GetStrLenFromBinSize(data, size)) {
    return Result::Text(6, "Output buffer to small. See GetStrLenFromBinSize");
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint64_t i = 0;
  // Testing size - i instead of i + 3 cannot wrap, because i never passes size.
  for (; size - i >= 3; i += 3, out += 4) {
    const uint32_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[(b0 & 3) << 4 | b1 >> 4];
    out[2] = kAlphabet[(b1 & 15) << 2 | b2 >> 6];
    out[3] = kAlphabet[b2 & 63];
  }
  // One byte left over fills two characters, the second padded with four zero bits: 77 gives 19
  // and 16, so "TQ==".
  if (size - i == 1) {
    const uint32_t b0 = in[i];
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[(b0 & 3) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (size - i == 2) {
    const uint32_t b0 = in[i], b1 = in[i + 1];
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[(b0 & 3) << 4 | b1 >> 4];
    out[2] = kAlphabet[(b1 & 15) << 2];
    out[3] = '=';
  }
  return Result::Ok();
}

Result Base64BinStr::Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const {
  if (capacity < GetBinSizeFromStrLen(text, cStrInputLen)) {
    return Result::Text(6, "Output buffer to small. See GetBinSizeFromStrLen");
  }
  if (cStrInputLen == 0) return Result::Ok();
  // Such a length gets past the capacity test because its binary size is reported as 0, so it has
  // to be refused here.
  if (cStrInputLen % 4 != 0) return Result::Code(16);
  uint8_t* bytes = static_cast<uint8_t*>(out);
  const uint64_t groups = cStrInputLen / 4;
  for (uint64_t g = 0; g < groups; ++g, text += 4) {
    const uint32_t d0 = Value(text[0]), d1 = Value(text[1]), d2 = Value(text[2]), d3 = Value(text[3]);
    const uint8_t b0 = static_cast<uint8_t>(d0 << 2 | d1 >> 4);
    // The cast drops the bits of d1 that already went into b0. "TWE=" has the values 19, 22, 4 and
    // 0: b0 is 76 | 1 = 77, b1 is 96 | 1 = 97, and the '=' in text[3] ends the output there.
    const uint8_t b1 = static_cast<uint8_t>(d1 << 4 | d2 >> 2);
    const uint8_t b2 = static_cast<uint8_t>((d2 & 3) << 6 | d3);
    *bytes++ = b0;
    // Only the last group may stop short, at its padding.
    if (g + 1 == groups && text[2] == '=') break;
    *bytes++ = b1;
    if (g + 1 == groups && text[3] == '=') break;
    *bytes++ = b2;
  }
  return Result::Ok();
}

uint64_t Base64BinStr::GetStrLenFromBinSize(const void*, uint64_t size) const {
  return size / 3 * 4 + (size % 3 != 0 ? 4 : 0);
}

uint64_t Base64BinStr::GetBinSizeFromStrLen(const char* text, uint64_t length) const {
  // Leaving early on 0 keeps the two reads from the end inside the text.
  if (length == 0 || length % 4 != 0) return 0;
  uint64_t size = length / 4 * 3;
  if (text[length - 1] == '=') size -= text[length - 2] == '=' ? 2 : 1;
  return size;
}

}  // namespace CX::Str
