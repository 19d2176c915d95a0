/*
 * Checks the AES block routines at three levels: the single round steps, whole blocks against
 * standard vectors, and the many-block routines against the single-block ones. KeyExpansion comes
 * first in the block tests, because it fills the word array that the encipher and decipher calls
 * read, and its return value tells how many words were made. The same key size in bits has to be
 * passed to the expansion and to the block calls. Results are compared as hex text, so a mismatch
 * prints readably.
 */
#include "cx/AES.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace CX::Crypt::AES {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // Two digits make one byte, "2b" giving 0x2b; the bound i + 1 < size drops an unpaired last
  // digit.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The example vectors of FIPS-197 appendices B and C, with the last round-key word of each
// key size from appendix A.
struct Vector {
  // A null `plain` marks a row that checks the key schedule only, and a zero `lastWord` one whose
  // last word is not compared.
  uint32_t bits;
  const char* key;
  const char* plain;
  const char* cipher;
  // Four words for each round key, one more than the rounds: 4 * 11 = 44 for 128 bits, 4 * 13 = 52
  // for 192 and 4 * 15 = 60 for 256.
  uint32_t words;
  uint32_t lastWord;
};

const Vector kVectors[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32", 44,
     0xb6630ca6},
    {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a", 44,
     0},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191", 52, 0},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr, nullptr, 52, 0x01002202},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089", 60, 0},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr, nullptr, 60, 0x706c631e},
};

TEST(AES, StandardVectorsEncipherAndDecipher) {
  for (const Vector& v : kVectors) {
    const std::vector<uint8_t> key = Hex(v.key);
    uint32_t words[kMaxWords] = {};
    ASSERT_EQ(KeyExpansion(key.data(), v.bits, words), v.words) << v.key;
    if (v.lastWord != 0) {
      EXPECT_EQ(words[v.words - 1], v.lastWord) << v.key;
    }
    if (v.plain == nullptr) continue;
    const std::vector<uint8_t> plain = Hex(v.plain);
    uint8_t out[16];
    EncryptBlock(words, v.bits, plain.data(), out);
    EXPECT_EQ(ToHex(out, 16), v.cipher) << v.key;
    // Input and output are the same buffer, so this also requires that a block can be deciphered
    // in place.
    DecryptBlock(words, v.bits, out, out);
    EXPECT_EQ(ToHex(out, 16), v.plain) << v.key;
  }
}

TEST(AES, KeyScheduleOf128BitsStartsAsTheStandardShows) {
  const std::vector<uint8_t> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  uint32_t words[kMaxWords] = {};
  ASSERT_EQ(KeyExpansion(key.data(), 128, words), 44u);
  // Key bytes enter a word with the highest byte first: 2b 7e 15 16 becomes 0x2b7e1516. Words 0 to
  // 3 are the key itself; word 4 is the first computed one.
  EXPECT_EQ(words[0], 0x2b7e1516u);
  EXPECT_EQ(words[3], 0x09cf4f3cu);
  EXPECT_EQ(words[4], 0xa0fafe17u);
  EXPECT_EQ(words[5], 0x88542cb1u);
}

TEST(AES, OtherKeySizesExpandAndEncipherNothing) {
  const std::vector<uint8_t> key(32, 0x11);
  for (uint32_t bits : {0u, 64u, 127u, 129u, 160u, 512u}) {
    uint32_t words[kMaxWords];
    // A marker value, so that a write by the refused expansion would show.
    for (uint32_t& w : words) w = 0xDEADBEEF;
    EXPECT_EQ(KeyExpansion(key.data(), bits, words), 0u) << bits;
    EXPECT_EQ(words[0], 0xDEADBEEFu) << bits;
    uint8_t block[16] = {1, 2, 3};
    uint8_t out[16] = {9};
    // An unsupported size leaves the output alone: the 9 placed in out[0] has to survive both
    // calls.
    EncryptBlock(words, bits, block, out);
    EXPECT_EQ(out[0], 9) << bits;
    DecryptBlock(words, bits, block, out);
    EXPECT_EQ(out[0], 9) << bits;
  }
}

TEST(AES, MixColumnsMatchesKnownColumnsAndIsUndone) {
  // Four columns with their known products.
  const std::vector<uint8_t> in = Hex("db135345f20a225c01010101d4d4d4d5");
  const std::string expected = "8e4da1bc9fdc589d01010101d5d5d7d6";
  uint8_t state[16];
  std::copy(in.begin(), in.end(), state);
  MixColumns(state);
  EXPECT_EQ(ToHex(state, 16), expected);
  InvMixColumns(state);
  EXPECT_EQ(ToHex(state, 16), ToHex(in.data(), 16));
}

TEST(AES, SubBytesUsesTheStandardBoxAndIsUndone) {
  uint8_t state[16] = {0x00, 0x01, 0x53, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
  SubBytes(state);
  EXPECT_EQ(state[0], 0x63);
  EXPECT_EQ(state[1], 0x7C);
  EXPECT_EQ(state[2], 0xED);
  EXPECT_EQ(state[3], 0x16);
  InvSubBytes(state);
  EXPECT_EQ(state[2], 0x53);
  EXPECT_EQ(state[15], 0xC0);
  // Every value goes back to itself.
  for (int v = 0; v < 256; v += 16) {
    uint8_t s[16];
    // Sixteen passes of sixteen values take the state through each byte value from 0 to 255 once.
    for (int i = 0; i < 16; ++i) s[i] = static_cast<uint8_t>(v + i);
    SubBytes(s);
    InvSubBytes(s);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s[i], v + i);
  }
}

// The many-block routines (processor instructions when present, eight blocks at a time) give
// exactly the bytes of the single-block rounds, for every key size and for counts around 8.
TEST(AES, ManyBlocksMatchOneBlockAtATime) {
  std::mt19937 gen(11);
  for (uint32_t bits : {128u, 192u, 256u}) {
    std::vector<uint8_t> key(bits / 8);
    for (uint8_t& b : key) b = static_cast<uint8_t>(gen());
    uint32_t words[kMaxWords];
    ASSERT_NE(KeyExpansion(key.data(), bits, words), 0u);
    // The counts cover no blocks, less than one group of eight, exact groups and groups with a
    // rest: 17 is two groups and one block, 33 four groups and one.
    for (uint64_t blocks : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 33u}) {
      std::vector<uint8_t> plain(16 * blocks);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(gen());
      std::vector<uint8_t> single(plain.size());
      // The reference result, made block by block with the routine that the standard vectors
      // check.
      for (uint64_t i = 0; i < blocks; ++i) EncryptBlock(words, bits, plain.data() + 16 * i, single.data() + 16 * i);
      std::vector<uint8_t> many = plain;  // in place, as the filters use it
      EncryptBlocks(words, bits, many.data(), many.data(), blocks);
      EXPECT_EQ(many, single) << bits << " bits, " << blocks << " blocks";
      DecryptBlocks(words, bits, many.data(), many.data(), blocks);
      EXPECT_EQ(many, plain) << bits << " bits, " << blocks << " blocks";
    }
  }
}

}  // namespace
}  // namespace CX::Crypt::AES
