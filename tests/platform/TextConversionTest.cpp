/*
 * Checks the conversions between UTF-8 and UTF-16: what well-formed text becomes, how ill-formed
 * input turns into U+FFFD, how lengths are measured, and which error a refused call leaves. Two
 * helpers wrap the usual pair of calls, a size query followed by the conversion into a buffer of
 * that size, and tables of labelled rows run through them. The remaining tests call the functions
 * directly to reach terminators, bad arguments and short buffers. The last one arms forced
 * failures and clears them again.
 */
#include "platform/TextConversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// Passes the byte count explicitly, so embedded NULs survive and no terminator is added. The input
// must not be empty, since a length of 0 is refused. Both calls have to agree on n.
std::u16string ToWide(const std::string& bytes) {
  const int32_t n = MultiByteToWideChar(kCodePageUtf8, 0, bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, 0);
  EXPECT_GT(n, 0) << "size query";
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), n), n);
  return out;
}

// Same two steps in the other direction. The last two arguments stay null because a default
// character or a used-default flag is refused for UTF-8.
std::string ToUtf8(const std::u16string& units) {
  const int32_t n = WideCharToMultiByte(kCodePageUtf8, 0, units.data(), static_cast<int32_t>(units.size()), nullptr,
                                        0, nullptr, nullptr);
  EXPECT_GT(n, 0) << "size query";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, units.data(), static_cast<int32_t>(units.size()), out.data(), n,
                                nullptr, nullptr),
            n);
  return out;
}

// A cut-off but so far valid prefix counts once: E2 82 gives one U+FFFD. Bytes that cannot belong
// together count singly: after E0 the next byte must be A0 to BF, so E0 80 80 gives three.
TEST(TextConversion, Utf8ToUtf16ReplacesEachMaximalIllFormedSubsequence) {
  ZSDK_SKIP_ON_WINDOWS("Wine's UTF-8 decoder groups ill-formed bytes into U+FFFD differently");
  struct Row {
    const char* label;
    std::string bytes;
    std::u16string units;
  };
  // The edges row holds the first and last code points around each change of encoded length and
  // around the surrogate gap. Where a byte is followed by the letter A, the literal is split,
  // because a hex escape would otherwise swallow the A as another digit.
  const std::vector<Row> rows = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       u"\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U0010FFFF"},
      {"NUL inside the length", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"overlong NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"C1 lead", "\xC1\xBF", u"\uFFFD\uFFFD"},
      {"lone continuation", "\x80z", u"\uFFFDz"},
      {"F5 and above", "\xF5\x80\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate code point", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated two", "a\xC3", u"a\uFFFD"},
      {"truncated three counts once", "\xE2\x82", u"\uFFFD"},
      {"truncated four counts once", "\xF0\x9F\x98", u"\uFFFD"},
      {"cut by ASCII", "\xF0\x9F\x98"
                       "A",
       u"\uFFFDA"},
      {"cut by a new lead", "\xE2\x82\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const Row& row : rows) EXPECT_EQ(ToWide(row.bytes), row.units) << row.label;
}

// A high and a low unit in order form one code point: D83D DE00 is U+1F600, four bytes. A unit
// without its partner becomes EF BF BD, so with two highs before a low only the first is replaced.
TEST(TextConversion, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  struct Row {
    const char* label;
    std::u16string units;
    std::string bytes;
  };
  // Lone surrogates are written as hex escapes because a universal character name may not denote
  // one.
  const std::vector<Row> rows = {
      {"edges", u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high", u"a\xD800z", "a\xEF\xBF\xBDz"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"NUL inside the length", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) EXPECT_EQ(ToUtf8(row.units), row.bytes) << row.label;
}

TEST(TextConversion, MeasuredLengthIncludesTheTerminator) {
  // A length of -1 reads up to the terminator and counts it: a, b, one unit for the two bytes C3
  // A9, and the NUL make 4.
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "ab\xC3\xA9", -1, nullptr, 0), 4);
  char16_t wide[4];
  // The capacity is exactly the measured size, so the terminator must fit without a spare unit.
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "ab\xC3\xA9", -1, wide, 4), 4);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"ab\u00E9\0", 4));
  // An empty string still measures 1 for its terminator, whereas an explicit length of 0 is an
  // error.
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "", -1, nullptr, 0), 1);
  // U+20AC takes three bytes, and the terminator makes four.
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
  char bytes[4];
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, u"\u20AC", -1, bytes, 4, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(bytes, 4), std::string("\xE2\x82\xAC\0", 4));
}

TEST(TextConversion, BadArgumentsGive87AndShortBuffersGive122) {
  ZSDK_SKIP_ON_WINDOWS("Wine fills a buffer too small for a surrogate pair with its first half instead of failing");
  char16_t wide[8];
  char bytes[8];
  int32_t used = 0;
  // Each entry spoils one aspect of an otherwise valid call. Wrapping the calls in lambdas delays
  // them until the loop has cleared the last error.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"null text", [&] { return MultiByteToWideChar(kCodePageUtf8, 0, nullptr, 3, wide, 8); }},
      {"length 0", [&] { return MultiByteToWideChar(kCodePageUtf8, 0, "abc", 0, wide, 8); }},
      {"length -2", [&] { return MultiByteToWideChar(kCodePageUtf8, 0, "abc", -2, wide, 8); }},
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 8); }},
      {"flags", [&] { return MultiByteToWideChar(kCodePageUtf8, 8, "abc", 3, wide, 8); }},
      {"negative capacity", [&] { return MultiByteToWideChar(kCodePageUtf8, 0, "abc", 3, wide, -1); }},
      {"capacity without buffer", [&] { return MultiByteToWideChar(kCodePageUtf8, 0, "abc", 3, nullptr, 8); }},
      {"wide null text", [&] { return WideCharToMultiByte(kCodePageUtf8, 0, nullptr, -1, bytes, 8, nullptr, nullptr); }},
      {"wide length 0", [&] { return WideCharToMultiByte(kCodePageUtf8, 0, u"abc", 0, bytes, 8, nullptr, nullptr); }},
      {"wide flags", [&] { return WideCharToMultiByte(kCodePageUtf8, 0x400, u"abc", -1, bytes, 8, nullptr, nullptr); }},
      {"default character", [&] { return WideCharToMultiByte(kCodePageUtf8, 0, u"abc", -1, bytes, 8, "?", nullptr); }},
      {"used default flag", [&] { return WideCharToMultiByte(kCodePageUtf8, 0, u"abc", -1, bytes, 8, nullptr, &used); }},
  };
  for (const auto& [label, call] : calls) {
    SetLastError(0);
    EXPECT_EQ(call(), 0) << label;
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << label;
  }
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);  // a pair needs two
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "\xF0\x9F\x98\x80", 4, wide, 2), 2);
  SetLastError(0);
  // The character needs three bytes, so a capacity of 2 fails as a whole, and 3 without room for a
  // terminator succeeds because the length was explicit.
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, u"\u20AC", 1, bytes, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, u"\u20AC", 1, bytes, 3, nullptr, nullptr), 3);
}

TEST(TextConversion, TestHookFailsChosenCallsOnThisThreadOnly) {
  // Lets one conversion through, then fails the next two with the given error. Below, the first
  // call passes, the second and third fail, and the fourth passes again.
  TestHooks::FailTextConversions(1, 2, kErrorNotEnoughMemory);
  char16_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "a", 1, wide, 4), 1);  // skipped
  // Runs between the skipped call and the first failing one: it must neither fail nor use up one
  // of this thread's failures.
  std::thread other([] {
    char16_t w[4];
    EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "a", 1, w, 4), 1);
  });
  other.join();
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "a", 1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  // A size query in the other direction takes the second failure, so both functions draw on the
  // same count.
  EXPECT_EQ(WideCharToMultiByte(kCodePageUtf8, 0, u"a", 1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "a", 1, wide, 4), 1);  // used up
  TestHooks::FailTextConversions(0, 5, kErrorNotEnoughMemory);
  // Drops the five failures just armed; without this they would hit later conversions on this
  // thread.
  TestHooks::ResetTextConversions();
  EXPECT_EQ(MultiByteToWideChar(kCodePageUtf8, 0, "a", 1, wide, 4), 1);
}

}  // namespace
}  // namespace Platform
