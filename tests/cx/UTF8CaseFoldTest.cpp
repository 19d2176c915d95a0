#include "cx/UTF8CaseFold.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace Z::Str {
namespace {

std::string Encode(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Lower-cases the first code point of input; empty when the call refuses.
struct Lowered {
  bool ok;
  uint64_t read;
  std::string bytes;
};

Lowered Lower(std::string_view input, uint64_t capacity = 4) {
  uint64_t inLength = input.size();
  uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  uint64_t outLength = capacity;
  const bool ok = UTF8LowerCodePoint(Bytes(input), inLength, out, outLength);
  if (!ok) {
    // A refusal leaves both lengths and the output alone.
    EXPECT_EQ(inLength, input.size());
    EXPECT_EQ(outLength, capacity);
    for (uint8_t b : out) {
      EXPECT_EQ(b, 0xEE);
    }
    return {false, 0, {}};
  }
  return {true, inLength, std::string(reinterpret_cast<const char*>(out), outLength)};
}

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The kit's table as a whole, seen through the routine: its size, the pairs whose encodings
// differ in length, and that no lower-case result is itself mapped again.
TEST(UTF8LowerCodePoint, TableHas1475PairsOf43ChangeLength) {
  int pairs = 0;
  int lengthChanges = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (IsSurrogate(cp)) {
      continue;
    }
    const std::string in = Encode(cp);
    const Lowered lower = Lower(in);
    ASSERT_TRUE(lower.ok) << std::hex << cp;
    ASSERT_EQ(lower.read, in.size());
    if (lower.bytes == in) {
      continue;
    }
    ++pairs;
    lengthChanges += lower.bytes.size() != in.size() ? 1 : 0;
    EXPECT_EQ(Lower(lower.bytes).bytes, lower.bytes) << std::hex << cp;
  }
  EXPECT_EQ(pairs, 1475);
  EXPECT_EQ(lengthChanges, 43);
}

TEST(UTF8LowerCodePoint, NotableRows) {
  struct Row {
    uint32_t upper;
    uint32_t lower;  // equal to upper when the table leaves it alone
  };
  const Row rows[] = {
      {0x0041, 0x0061},   {0x005A, 0x007A},   {0x00C9, 0x00E9},   {0x00D7, 0x00D7},
      {0x0100, 0x0101},   {0x0101, 0x0101},   {0x0130, 0x0130},   {0x0178, 0x00FF},
      {0x018E, 0x0258},   {0x0189, 0x0189},   {0x01C4, 0x01C6},   {0x01C5, 0x01C5},
      {0x01F2, 0x01F2},   {0x023A, 0x2C65},   {0x023E, 0x2C66},   {0x0386, 0x03AC},
      {0x0400, 0x0450},   {0x0416, 0x0436},   {0x0526, 0x0527},   {0x0528, 0x0528},
      {0x0531, 0x0561},   {0x10A0, 0x2D00},   {0x13A0, 0x13A0},   {0x1D34, 0x02B0},
      {0x1E9E, 0x00DF},   {0x1F08, 0x1F00},   {0x1F88, 0x1F88},   {0x1FFA, 0x1F7C},
      {0x1FFC, 0x1FFC},   {0x2112, 0x2113},   {0x2126, 0x2126},   {0x212A, 0x212A},
      {0x212B, 0x212B},   {0x2160, 0x2160},   {0x24B6, 0x24D0},   {0x2C7E, 0x023F},
      {0xA78D, 0x0265},   {0xA790, 0xA791},   {0xA792, 0xA792},   {0xFF21, 0xFF41},
      {0x10400, 0x10428}, {0x1D400, 0x1D41A}, {0x1D7CA, 0x1D7CB}, {0x1F110, 0x249C},
      {0x1F520, 0x1F521}, {0xE0041, 0xE0061}, {0xE005A, 0xE007A}, {0xE005B, 0xE005B},
  };
  for (const Row& row : rows) {
    const Lowered lower = Lower(Encode(row.upper));
    ASSERT_TRUE(lower.ok);
    EXPECT_EQ(lower.bytes, Encode(row.lower)) << std::hex << row.upper;
  }
}

// Anything that is not the well-formed encoding of a mapped code point is copied, with the
// length from its lead byte alone.
TEST(UTF8LowerCodePoint, MalformedInputIsCopied) {
  struct Row {
    std::string_view input;
    uint64_t read;
  };
  const Row rows[] = {
      {"\x80", 1},                   // stray continuation byte
      {"\x80" "A", 1},               // the byte after it is not taken
      {"\xC1\x81", 2},               // overlong "A"
      {"\xE0\x81\x81", 3},           // overlong "A"
      {"\xF0\x80\x81\x81", 4},       // overlong "A"
      {"\xE0\x88\xBA", 3},           // overlong U+023A
      {"\xC3" "A", 2},               // lead byte without continuation
      {"\xED\xA0\x80", 3},           // surrogate
      {"\xF5\x80\x80\x80", 4},       // beyond U+10FFFF
      {"\xFF\xFF\xFF\xFF", 4},
  };
  for (const Row& row : rows) {
    const Lowered lower = Lower(row.input);
    ASSERT_TRUE(lower.ok);
    EXPECT_EQ(lower.read, row.read);
    EXPECT_EQ(lower.bytes, row.input.substr(0, row.read));
  }
}

TEST(UTF8LowerCodePoint, ReadsOnlyTheFirstCodePoint) {
  const Lowered lower = Lower("\xC3\x89" "COLE");
  ASSERT_TRUE(lower.ok);
  EXPECT_EQ(lower.read, 2u);
  EXPECT_EQ(lower.bytes, "\xC3\xA9");
}

TEST(UTF8LowerCodePoint, RefusesCutOffInputAndTooSmallOutput) {
  EXPECT_FALSE(Lower("").ok);
  EXPECT_FALSE(Lower("\xC3").ok);
  EXPECT_FALSE(Lower("\xE2\x82").ok);
  EXPECT_FALSE(Lower("\xF0\x9F\x84").ok);
  // U+023A grows from two bytes to three: a capacity of two must not be overrun.
  EXPECT_FALSE(Lower(Encode(0x023A), 2).ok);
  EXPECT_EQ(Lower(Encode(0x023A), 3).bytes, Encode(0x2C65));
  EXPECT_EQ(Lower("A", 1).bytes, "a");
}

int32_t Compare(std::string_view a, std::string_view b) {
  return UTF8CompareNoCase(Bytes(a), a.size(), Bytes(b), b.size());
}

TEST(UTF8CompareNoCase, Orders) {
  struct Row {
    std::string a;
    std::string b;
    int32_t result;
  };
  const Row rows[] = {
      {"", "", 0},
      {"", "x", -1},
      {"a", "", 1},
      {"\xC3\x89" "COLE", "\xC3\xA9" "cole", 0},
      {"Z.QB.OperationLog", "z.qb.operationlog", 0},
      {"abc", "ABD", -1},
      {"ABD", "abc", 1},
      {"B", "a", 1},  // lower-cased before bytes are compared
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // byte ranges, not terminated
      // A shorter encoding orders first, before any case is looked at.
      {"z", "\xC3\xA9", -1},
      {"\xC3\xA9", "z", 1},
      {Encode(0x023A), Encode(0x2C65), -1},
      {Encode(0x2C65), Encode(0x023A), 1},
      {Encode(0x1E9E), Encode(0x00DF), 1},
      {Encode(0x023A), Encode(0x023A), 0},
      {Encode(0x1E9E), Encode(0x1E9E), 0},
      // Lower-cased forms of different lengths: the encodings as given decide.
      {Encode(0x023A), Encode(0x023B), -1},
      {Encode(0x023B), Encode(0x023A), 1},
      {Encode(0x0416) + "x", Encode(0x0436) + "X", 0},
      {Encode(0x1F110), Encode(0x249C), 1},
      // A code point cut off by its text's end orders first, whichever side it is on.
      {"\xC3", "\xC3", -1},
      {"a\xE2\x82", "a\xE2\x82\xAC", -1},
      {"a\xE2\x82\xAC", "a\xE2\x82", -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Compare(row.a, row.b), row.result) << row.a << " vs " << row.b;
  }
}

}  // namespace
}  // namespace Z::Str
