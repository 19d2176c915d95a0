#include "cx/CRC32.h"

#include <array>
#include <bit>
#include <cstring>

namespace Z::Util {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the byte-wise table; table k advances an entry of table k-1 by one more zero
// byte, which lets one round fold eight input bytes at once.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

// Reads four bytes as a little-endian word at any alignment.
inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap32(w);
  }
  return w;
}

}  // namespace

// Slicing by eight: one table round per eight bytes, then a byte-wise tail.
uint32_t CRC32(const void* data, uint64_t length, uint32_t previous) {
  if (length == 0) {
    return previous;
  }
  const auto& t = kTables;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~previous;
  for (; length >= 8; length -= 8, p += 8) {
    const uint32_t x = c ^ LoadLE32(p);
    const uint32_t w1 = LoadLE32(p + 4);
    c = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^
        t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF] ^ t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24];
  }
  for (; length > 0; --length, ++p) {
    c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
  }
  return ~c;
}

}  // namespace Z::Util
