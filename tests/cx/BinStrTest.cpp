/*
 * Checks the hex and Base64 encoders: exact text and bytes, predicted sizes, result codes and
 * messages, and what is left untouched after a refusal. The two hex classes, one returning a
 * Result and one a bare code, run through the same tables by way of HexForm. Output buffers are
 * filled with a marker first, so writing past the stated size shows up. The later tests use the
 * encoders through IBinStr and append to strings, on both sides of the size where the temporary
 * buffer moves from the stack to the heap, and with allocations that fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cx/Base64BinStr.h"
#include "cx/HexBinStr.h"
#include "cx/ZHexBinStr.h"
#include "platform/Heap.h"
#include "platform/HeapFaults.h"

namespace CX::Str {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> out(size);
  // The term with i >> 8 keeps the pattern from repeating every 256 bytes: index 0 gives 5, index
  // 256 gives 12.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 5);
  return out;
}

// Both hex encoders behind one face: the foundation form's code, the kit form's status.
struct HexForm {
  const char* label;
  // Plain function pointers are enough because the lambdas in the table capture nothing; each call
  // makes its own encoder with the letter case it is given.
  uint32_t (*encode)(uint32_t letterCase, const void* data, uint64_t size, char* out, uint64_t capacity);
  uint32_t (*decode)(const char* text, uint64_t length, void* out, uint64_t capacity);
};

const HexForm kHexForms[] = {
    {"CX",
     [](uint32_t letterCase, const void* data, uint64_t size, char* out, uint64_t capacity) {
       return HexBinStr(letterCase).Encode(data, size, out, capacity).code;
     },
     [](const char* text, uint64_t length, void* out, uint64_t capacity) {
       // Decoding uses an encoder made for upper case, yet the rows below feed it lower-case
       // digits as well: the letter case matters only for encoding.
       return HexBinStr(2).Decode(text, length, out, capacity).code;
     }},
    {"Z",
     [](uint32_t letterCase, const void* data, uint64_t size, char* out, uint64_t capacity) {
       return Z::Str::HexBinStr(letterCase).Encode(data, size, out, capacity);
     },
     [](const char* text, uint64_t length, void* out, uint64_t capacity) {
       return Z::Str::HexBinStr(2).Decode(text, length, out, capacity);
     }},
};

TEST(HexBinStr, LetterCaseTwoIsUpperEverythingElseLower) {
  const std::vector<uint8_t> data = Bytes({0x00, 0xAB, 0xFF, 0x5C});
  for (const HexForm& form : kHexForms) {
    for (uint32_t letterCase : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
      char out[10];
      std::memset(out, '#', sizeof(out));
      // The capacity is exactly the 8 digits of 4 bytes, so no room for a terminator may be
      // demanded.
      ASSERT_EQ(form.encode(letterCase, data.data(), data.size(), out, 8), 0u);
      EXPECT_EQ(std::string(out, 8), letterCase == 2 ? "00ABFF5C" : "00abff5c") << form.label << letterCase;
      EXPECT_EQ(out[8], '#');  // no terminator
    }
  }
}

// A character that is not a hex letter counts as its code minus 48, and the byte is first * 16 +
// second, cut to eight bits. "G0" gives 23 * 16 = 368, which is 112 or 0x70 after the cut. No
// character is refused.
TEST(HexBinStr, DecodeTakesAnyCharacter) {
  struct Row {
    const char* text;
    int byte;
  };
  const Row rows[] = {
      {"aB", 0xAB},       {"Ab", 0xAB}, {"00", 0x00}, {"fF", 0xFF}, {"G0", 0x70},  // 'G' - 48 = 23
      {"zz", 0xEA},                                                                // 74 * 17 mod 256
      {"\x01\x01", 0xE1},                                                          // (1 - 48) * 17 mod 256
      {"\xFF\x30", 0xF0},                                                          // (255 - 48) * 16 mod 256, then '0'
  };
  for (const HexForm& form : kHexForms) {
    for (const Row& row : rows) {
      uint8_t out[2] = {0x11, 0x22};
      // Two characters fill the capacity of one byte; the 0x22 behind it must stay.
      ASSERT_EQ(form.decode(row.text, 2, out, 1), 0u) << form.label << row.text;
      EXPECT_EQ(out[0], row.byte) << form.label << row.text;
      EXPECT_EQ(out[1], 0x22);
    }
  }
}

TEST(HexBinStr, StatusesAndMessages) {
  HexBinStr hex(2);
  uint8_t bytes[4] = {1, 2, 3, 4};
  Result r = hex.Decode("abc", 3, bytes, sizeof(bytes));
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "cStrInputLen must be a multiple of two");
  r = hex.Decode("abc", 3, bytes, 0);  // the length is checked before the capacity
  EXPECT_EQ(r.code, 16u);
  // Four characters need two bytes and only one is offered; the call is refused as a whole instead
  // of writing the part that fits.
  r = hex.Decode("abcd", 4, bytes, 1);
  EXPECT_EQ(r.code, 6u);
  EXPECT_STREQ(r.message, "Output buffer to small. See GetBinSizeFromStrLen");
  EXPECT_EQ(bytes[0], 1);  // nothing written
  char text[8];
  std::memset(text, '#', sizeof(text));
  // Four bytes need eight characters, one more than the capacity.
  r = hex.Encode(bytes, 4, text, 7);
  EXPECT_EQ(r.code, 6u);
  EXPECT_STREQ(r.message, "Output buffer to small. See GetStrLenFromBinSize");
  EXPECT_EQ(text[0], '#');
  // With a size of zero, null pointers are accepted in both directions.
  EXPECT_EQ(hex.Encode(bytes, 0, nullptr, 0).code, 0u);
  EXPECT_EQ(hex.Decode(nullptr, 0, nullptr, 0).code, 0u);

  // The kit form returns the same codes in the same situations but carries no message.
  Z::Str::HexBinStr kit(2);
  EXPECT_EQ(kit.Decode("abc", 3, bytes, 4), 16u);
  EXPECT_EQ(kit.Decode("abcd", 4, bytes, 1), 6u);
  EXPECT_EQ(kit.Encode(bytes, 4, text, 7), 6u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(text[0], '#');
}

TEST(HexBinStr, Lengths) {
  HexBinStr hex(2);
  Z::Str::HexBinStr kit(2);
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{4096}}) {
    // Only the count matters for the length, so the data pointer may be null.
    EXPECT_EQ(hex.GetStrLenFromBinSize(nullptr, n), 2 * n);
    EXPECT_EQ(kit.GetStrLenFromBinSize(nullptr, n), 2 * n);
  }
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{8}}) {
    // Halves and rounds down, 7 giving 3: an odd length is not reported here, only by Decode with
    // code 16.
    EXPECT_EQ(hex.GetBinSizeFromStrLen(nullptr, n), n / 2);
    EXPECT_EQ(kit.GetBinSizeFromStrLen(nullptr, n), n / 2);
  }
}

// Each started group of three bytes takes four characters, with '=' filling the last group: 5
// bytes give 8 characters, one of them '='.
TEST(Base64BinStr, EncodesWithPadding) {
  struct Row {
    const char* plain;
    const char* encoded;
  };
  const Row rows[] = {{"", ""},
                      {"f", "Zg=="},
                      {"fo", "Zm8="},
                      {"foo", "Zm9v"},
                      {"foob", "Zm9vYg=="},
                      {"fooba", "Zm9vYmE="},
                      {"foobar", "Zm9vYmFy"}};
  Base64BinStr b64;
  for (const Row& row : rows) {
    const uint64_t size = std::strlen(row.plain);
    const uint64_t length = std::strlen(row.encoded);
    ASSERT_EQ(b64.GetStrLenFromBinSize(nullptr, size), length);
    char out[16];
    std::memset(out, '#', sizeof(out));
    // The capacity is exactly the predicted length, and the marker behind it shows that no
    // terminator is written.
    ASSERT_EQ(b64.Encode(row.plain, size, out, length).code, 0u);
    EXPECT_EQ(std::string(out, length), row.encoded);
    EXPECT_EQ(out[length], '#');
    ASSERT_EQ(b64.GetBinSizeFromStrLen(row.encoded, length), size);
    uint8_t back[16];
    ASSERT_EQ(b64.Decode(row.encoded, length, back, size).code, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size), row.plain);
  }
  char out[8];
  // Five bytes need eight characters, so a capacity of 7 is one short.
  const Result r = b64.Encode("fooba", 5, out, 7);
  EXPECT_EQ(r.code, 6u);
  EXPECT_STREQ(r.message, "Output buffer to small. See GetStrLenFromBinSize");
}

TEST(Base64BinStr, DecodedSize) {
  struct Row {
    const char* text;
    uint64_t size;
  };
  // A length that is not a multiple of four counts as 0. Otherwise each group counts 3, less one
  // if the last character is '=' and less another if the one before it is too. "QQ=A" does not end
  // in '=' and so counts 3, while "====" counts 3 - 2 = 1.
  const Row rows[] = {{"", 0},     {"QQ", 0},   {"QQ==Q", 0}, {"QQ==", 1},     {"QUI=", 2},
                      {"QUJD", 3}, {"QQ=A", 3}, {"====", 1},  {"QUJDQQ==", 4}, {"QUJDQUJD", 6}};
  Base64BinStr b64;
  for (const Row& row : rows)
    EXPECT_EQ(b64.GetBinSizeFromStrLen(row.text, std::strlen(row.text)), row.size) << row.text;
}

TEST(Base64BinStr, DecodeChecksCapacityThenLengthAndRefusesNoCharacter) {
  Base64BinStr b64;
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(b64.Decode("QUI=", 4, out, 2).code, 0u);  // exactly the two bytes
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 'B');
  EXPECT_EQ(out[2], 0xEE);

  std::memset(out, 0xEE, sizeof(out));
  // Four characters without '=' need three bytes, one more than the capacity.
  Result r = b64.Decode("QUJD", 4, out, 2);
  EXPECT_EQ(r.code, 6u);
  EXPECT_STREQ(r.message, "Output buffer to small. See GetBinSizeFromStrLen");
  r = b64.Decode("QUJDQ", 5, out, sizeof(out));
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "");
  r = b64.Decode("QUJDQ", 5, out, 0);  // a bad length has size 0, so the capacity passes
  EXPECT_EQ(r.code, 16u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(b64.Decode(nullptr, 0, nullptr, 0).code, 0u);

  struct Row {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // Each character supplies six bits. In the second row the values 0, 0, 16, 16 join to the bytes
  // 00 04 10. In the last row the two low bits of 'J' do not fit into the second byte and are
  // dropped, so "QUJ=" gives the same "AB" as "QUI=".
  const Row rows[] = {
      {"!!!!", Bytes({0, 0, 0})},                              // outside the alphabet: 0
      {"\xFF\x80QQ", Bytes({0x00, 0x04, 0x10})},               // bytes above 127: 0
      {"QQ==QUJD", Bytes({0x41, 0x00, 0x00, 'A', 'B', 'C'})},  // '=' before the last group: 0
      {"QQ=A", Bytes({0x41})},                                 // c2 '=' ends the last group
      {"QUJ=", Bytes({'A', 'B'})},
  };
  for (const Row& row : rows) {
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(b64.Decode(row.text, std::strlen(row.text), out, sizeof(out)).code, 0u) << row.text;
    EXPECT_EQ(std::vector<uint8_t>(out, out + row.bytes.size()), row.bytes) << row.text;
    // The marker behind the expected bytes has to survive. "QQ=A" writes a single byte although
    // GetBinSizeFromStrLen counts 3 for it, so the predicted size is an upper bound there.
    EXPECT_EQ(out[row.bytes.size()], 0xEE) << row.text;
  }
}

TEST(BinStr, RoundTrips) {
  const std::vector<uint8_t> data = Pattern(300);
  const HexBinStr upper(2), lower(0);
  const Base64BinStr b64;
  for (const IBinStr* encoder :
       {static_cast<const IBinStr*>(&upper), static_cast<const IBinStr*>(&lower), static_cast<const IBinStr*>(&b64)}) {
    // Sizes 0 to 10 one by one, which meets each remainder by three and so each kind of Base64
    // padding, then steps of 37 up to 269.
    for (size_t size = 0; size <= data.size(); size += (size < 10 ? 1 : 37)) {
      String text;
      ASSERT_EQ(encoder->EncodeToString(data.data(), size, text).code, 0u);
      ASSERT_EQ(text.size(), encoder->GetStrLenFromBinSize(data.data(), size));
      const uint64_t back = encoder->GetBinSizeFromStrLen(text.data(), text.size());
      ASSERT_EQ(back, size);
      // Sized by GetBinSizeFromStrLen, so decoding has to succeed with exactly the predicted
      // capacity.
      std::vector<uint8_t> decoded(back);
      ASSERT_EQ(encoder->Decode(text.data(), text.size(), decoded.data(), back).code, 0u);
      EXPECT_EQ(decoded, std::vector<uint8_t>(data.begin(), data.begin() + size));
    }
  }
}

TEST(BinStr, EncodeToStringReplacesTheContent) {
  HexBinStr hex(2);
  String text = "a much longer previous text";
  // The old text is longer than the new one, so any part left over would show; AppendEncoded, by
  // contrast, keeps what is there.
  ASSERT_EQ(hex.EncodeToString("\xAB\xCD", 2, text).code, 0u);
  EXPECT_EQ(text, "ABCD");
  Base64BinStr b64;
  ASSERT_EQ(b64.EncodeToString("foobar", 6, text).code, 0u);
  EXPECT_EQ(text, "Zm9vYmFy");
  // Empty input still clears the string.
  ASSERT_EQ(b64.EncodeToString(nullptr, 0, text).code, 0u);
  EXPECT_EQ(text, "");
}

// Below 8192 characters the encoding goes through the stack, from 8192 through the heap;
// the text is the same on both sides.
TEST(BinStr, AppendEncodedOnBothSidesOfTheStackBuffer) {
  const std::vector<uint8_t> data = Pattern(6200);
  const HexBinStr hex(2);
  const Base64BinStr b64;
  struct Row {
    const IBinStr* encoder;
    uint64_t size;
  };
  // Encoded lengths around 8192: hex gives 8190, 8192 and 10000 characters; Base64 gives 8188,
  // 8192 and 8192, since 6142 bytes already start the 2048th group of four.
  const Row rows[] = {{&hex, 4095}, {&hex, 4096}, {&hex, 5000}, {&b64, 6141}, {&b64, 6142}, {&b64, 6144}};
  for (const Row& row : rows) {
    const uint64_t length = row.encoder->GetStrLenFromBinSize(data.data(), row.size);
    std::string expected(length, '\0');
    // The reference is encoded straight into a buffer of the right size, without the temporary
    // buffer that appending uses.
    ASSERT_EQ(row.encoder->Encode(data.data(), row.size, expected.data(), length).code, 0u);
    String text = "prefix:";
    ASSERT_EQ(row.encoder->AppendEncoded(data.data(), row.size, text).code, 0u) << row.size;
    EXPECT_EQ(std::string(text.data(), text.size()), "prefix:" + expected) << row.size;
  }

  Z::Str::HexBinStr kit(2);
  for (uint64_t size : {uint64_t{0}, uint64_t{4095}, uint64_t{4096}}) {
    std::string expected(2 * size, '\0');
    ASSERT_EQ(kit.Encode(data.data(), size, expected.data(), expected.size()), 0u);
    Z::String text = "prefix:";
    ASSERT_EQ(kit.AppendEncoded(data.data(), size, text), 0u);
    EXPECT_EQ(std::string(text.data(), text.size()), "prefix:" + expected) << size;
  }
}

// With the process heap refusing everything, short encodings still succeed (they use the
// stack) and long ones fail with 22, leaving the string as it was.
TEST(BinStr, AppendEncodedWithoutATemporaryBuffer) {
  const std::vector<uint8_t> data = Pattern(4096);
  const HexBinStr hex(2);
  String text = "kept";
  // Room for the prefix and the short encoding, 4 + 8190 characters, is reserved while allocation
  // still works. The string then need not grow, and only the temporary buffer can be refused.
  text.reserve(16384);
  Platform::HeapFaults::FailAllocationsWhen(
      [](Platform::HANDLE heap, size_t) { return heap == Platform::GetProcessHeap(); });
  const Result shortOne = hex.AppendEncoded(data.data(), 4095, text);
  const Result longOne = hex.AppendEncoded(data.data(), 4096, text);
  // The heap is restored before the expectations, so reporting a failure can allocate again.
  Platform::HeapFaults::Reset();
  EXPECT_EQ(shortOne.code, 0u);
  EXPECT_EQ(text.size(), 4 + 8190u);
  EXPECT_EQ(longOne.code, 22u);
  EXPECT_STREQ(longOne.message, "Failed to allocate temp buffer");
  // Still the size after the short append: the failed one added nothing.
  EXPECT_EQ(text.size(), 4 + 8190u);
}

TEST(BinStr, KitAppendEncodedWithoutATemporaryBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators abort on an impossible size instead of failing";
#endif
  // An encoding of 2^62 characters cannot be allocated from heap 0; the data is never read.
  const uint8_t byte = 0;
  Z::Str::HexBinStr kit(2);
  Z::String text = "kept";
  // Twice 2^61 is 2^62, which still fits in 64 bits, so the request really is huge and does not
  // wrap around to a small one.
  EXPECT_EQ(kit.AppendEncoded(&byte, uint64_t{1} << 61, text), 22u);
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace CX::Str
