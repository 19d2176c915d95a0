#include "cx/CRC32.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace Z::Util {
namespace {

using Table = std::array<uint32_t, 256>;
using Tables = std::array<Table, 8>;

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

// One slicing round: the register c after the eight bytes at p.
inline uint32_t Round(uint32_t c, const uint8_t* p) {
  const auto& t = kTables;
  const uint32_t x = c ^ LoadLE32(p);
  const uint32_t w1 = LoadLE32(p + 4);
  return t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^ t[4][x >> 24] ^
         t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF] ^ t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24];
}

// One round's latency bounds a single register, so long inputs run four registers over four
// adjacent lanes side by side and join them: the register is linear in its start value, so
// running a lane's result on over the next lane gives that result run over kLane zero bytes
// (the shift below) XOR the next lane's own register started from zero.
constexpr size_t kLane = 256;
constexpr size_t kLanes = 4;

// The register after kLane zero bytes, for each byte of the start value at each place.
constexpr std::array<Table, 4> MakeShift() {
  std::array<uint32_t, 32> basis{};
  for (size_t bit = 0; bit < 32; ++bit) {
    uint32_t c = uint32_t{1} << bit;
    for (size_t i = 0; i < kLane; ++i) {
      c = (c >> 8) ^ kTables[0][c & 0xFF];
    }
    basis[bit] = c;
  }
  std::array<Table, 4> shift{};
  for (size_t place = 0; place < 4; ++place) {
    for (size_t b = 0; b < 256; ++b) {
      uint32_t c = 0;
      for (size_t bit = 0; bit < 8; ++bit) {
        if (b & (size_t{1} << bit)) {
          c ^= basis[place * 8 + bit];
        }
      }
      shift[place][b] = c;
    }
  }
  return shift;
}

constexpr std::array<Table, 4> kShift = MakeShift();

// The register c after kLane zero bytes.
inline uint32_t Shift(uint32_t c) {
  return kShift[0][c & 0xFF] ^ kShift[1][(c >> 8) & 0xFF] ^ kShift[2][(c >> 16) & 0xFF] ^
         kShift[3][c >> 24];
}

}  // namespace

// Slicing by eight: one table round per eight bytes (four lanes at a time while whole blocks
// of them remain), then a byte-wise tail.
uint32_t CRC32(const void* data, uint64_t length, uint32_t previous) {
  if (length == 0) {
    return previous;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~previous;
  for (; length >= kLanes * kLane; length -= kLanes * kLane, p += kLanes * kLane) {
    uint32_t r[kLanes] = {c};
    for (size_t i = 0; i < kLane; i += 8) {
      for (size_t l = 0; l < kLanes; ++l) {
        r[l] = Round(r[l], p + l * kLane + i);
      }
    }
    c = r[0];
    for (size_t l = 1; l < kLanes; ++l) {
      c = Shift(c) ^ r[l];
    }
  }
  for (; length >= 8; length -= 8, p += 8) {
    c = Round(c, p);
  }
  for (; length > 0; --length, ++p) {
    c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  }
  return ~c;
}

}  // namespace Z::Util
