#pragma once
#include <cstdint>
#include <cstring>

namespace Z::Nano {

// The 16 bytes that open every driver record and every record of the kit's proto images: four
// little-endian words, "ZNP", 2, 2 and 0. Only the low 24 bits of a word carry meaning, so
// writers may use the top bytes (the kit's own put 0xFF there).
struct ProtoHeader {
  uint32_t words[4];

  static constexpr uint32_t kLowBits = 0x00FFFFFF;
  static constexpr uint32_t kExpected[4] = {0x00504E5A, 2, 2, 0};  // "ZNP" in the low bytes

  // Whether the 16 bytes at `bytes` (any alignment) hold the header.
  static bool Matches(const void* bytes) {
    uint32_t read[4];
    std::memcpy(read, bytes, sizeof read);
    for (int i = 0; i < 4; ++i) {
      if ((read[i] & kLowBits) != kExpected[i]) return false;
    }
    return true;
  }

  // Writes the header as the kit does, with 0xFF in every top byte.
  static void Write(void* bytes) {
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) words[i] = kExpected[i] | 0xFF000000u;
    std::memcpy(bytes, words, sizeof words);
  }
};
static_assert(sizeof(ProtoHeader) == 16);

}  // namespace Z::Nano
