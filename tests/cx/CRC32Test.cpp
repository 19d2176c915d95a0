#include "cx/CRC32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace Z::Util {
namespace {

// The published definition, one bit at a time.
uint32_t BitwiseCRC32(const uint8_t* data, size_t length) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
  }
  return ~c;
}

std::vector<uint8_t> Noise(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = 0x9E3779B9u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

uint32_t Of(std::string_view text) { return CRC32(text.data(), text.size(), 0); }

TEST(CRC32, PublishedValues) {
  EXPECT_EQ(Of("123456789"), 0xCBF43926u);
  EXPECT_EQ(Of("a"), 0xE8B7BE43u);
  EXPECT_EQ(Of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(CRC32(zeros.data(), zeros.size(), 0), 0x190A55ADu);
}

TEST(CRC32, EmptyPieceReturnsPreviousWithoutReadingData) {
  EXPECT_EQ(CRC32(nullptr, 0, 0), 0u);
  EXPECT_EQ(CRC32(nullptr, 0, 0xCBF43926u), 0xCBF43926u);
  EXPECT_EQ(CRC32(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

// Covers the tail alone (1-7), one round without tail (8), round and tail (9) and beyond, at
// every alignment of the first byte.
TEST(CRC32, EveryLengthAndAlignmentAgreesWithBitwiseDefinition) {
  const std::vector<uint8_t> bytes = Noise(64 + 8);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 64; ++length) {
      const uint8_t* data = bytes.data() + offset;
      EXPECT_EQ(CRC32(data, length, 0), BitwiseCRC32(data, length))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(CRC32, ChainedPiecesEqualOnePass) {
  const std::vector<uint8_t> bytes = Noise(67);
  const uint32_t whole = CRC32(bytes.data(), bytes.size(), 0);
  ASSERT_EQ(whole, BitwiseCRC32(bytes.data(), bytes.size()));
  // Every two-piece split, including splits inside an eight-byte group.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    const uint32_t first = CRC32(bytes.data(), cut, 0);
    EXPECT_EQ(CRC32(bytes.data() + cut, bytes.size() - cut, first), whole) << "cut " << cut;
  }
  // Many short, odd pieces.
  for (size_t step : {1u, 3u, 5u, 7u, 9u, 13u}) {
    uint32_t c = 0;
    for (size_t at = 0; at < bytes.size(); at += step) {
      c = CRC32(bytes.data() + at, std::min(step, bytes.size() - at), c);
    }
    EXPECT_EQ(c, whole) << "step " << step;
  }
}

// Long inputs go through in blocks of side-by-side lanes; lengths and cuts around the block
// size reach every way in and out of them.
TEST(CRC32, LongInputsAgreeWithBitwiseDefinition) {
  const std::vector<uint8_t> bytes = Noise(100003 + 3);
  for (size_t length : {1023u, 1024u, 1025u, 1031u, 2047u, 2048u, 2056u, 4096u, 100003u}) {
    for (size_t offset : {0u, 3u}) {
      const uint8_t* data = bytes.data() + offset;
      EXPECT_EQ(CRC32(data, length, 0), BitwiseCRC32(data, length))
          << "offset " << offset << " length " << length;
    }
  }
  const size_t length = 3001;
  const uint32_t whole = BitwiseCRC32(bytes.data(), length);
  for (size_t cut : {1u, 7u, 255u, 256u, 1000u, 1023u, 1024u, 1977u, 2048u, 3000u}) {
    const uint32_t first = CRC32(bytes.data(), cut, 0);
    EXPECT_EQ(CRC32(bytes.data() + cut, length - cut, first), whole) << "cut " << cut;
  }
}

}  // namespace
}  // namespace Z::Util
