/*
 * Converts between UTF-8 and UTF-16 through several call forms and checks text, length and status.
 * One form replaces a `Z::WString` and returns a bare status, others return a `Result` with a
 * message, one appends and returns a bool, and the buffer forms take a capacity and give back a
 * count. Failures are injected through a platform hook that counts conversion calls: a conversion
 * first asks for the size and then fills, so skipping 0 calls breaks the query and skipping 1
 * breaks the fill. Statuses recur across the forms: 16 for a null source, 7 for a length of 2^31,
 * 21 for a platform failure, 6 for a short buffer.
 */
#include "cx/Utf8Conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextConversion.h"
#include "tests/support/WindowsSkip.h"

namespace CX::Str {
namespace {

// Clears the platform failure hook whatever a test leaves behind.
class Utf8Conversion : public ::testing::Test {
 protected:
  // The hook is shared by the whole program, so a failure armed but not used up would otherwise
  // strike the first conversion of a later test.
  void TearDown() override { Platform::TestHooks::ResetTextConversions(); }
  // Lets `skip` conversion calls through and makes the one after them fail with `error`. A single
  // failure is armed, so the following call works again and a test must arm anew for its next
  // failing case.
  static void FailCall(uint32_t skip, uint32_t error = 87) { Platform::TestHooks::FailTextConversions(skip, 1, error); }
};

// Builds the copy from pointer and size, so NULs inside or at the end take part in the comparison.
std::u16string U16(const Z::WString& s) { return std::u16string(s.data(), s.size()); }
std::u16string U16(const CX::WString& s) { return std::u16string(s.data(), s.size()); }

TEST_F(Utf8Conversion, KitFormReplacesTheStringAndKeepsInnerNul) {
  struct Row {
    const char* label;
    std::string text;
    uint64_t length;
    std::u16string expected;
  };
  // Ill-formed input is replaced, not refused. C0 can never start a sequence, so C0 80 gives two
  // U+FFFD, while E2 82 is the valid beginning of a three-byte sequence and gives one. An explicit
  // length counts bytes and keeps a NUL at the end: "ab\0" with length 3 stays three units.
  const std::vector<Row> rows = {
      {"measured", "ab\xC3\xA9", kMeasure, u"ab\u00E9"},
      {"measured empty", "", kMeasure, u""},
      {"explicit zero", "abc", 0, u""},
      {"explicit prefix", "abcdef", 2, u"ab"},
      {"NUL inside the length", std::string("a\0b", 3), 3, std::u16string(u"a\0b", 3)},
      {"trailing NUL kept", std::string("ab\0", 3), 3, std::u16string(u"ab\0", 3)},
      {"malformed", "\xC0\x80", kMeasure, u"\uFFFD\uFFFD"},
      {"truncated", "ok\xE2\x82", kMeasure, u"ok\uFFFD"},
      {"four bytes", "\xF0\x9F\x98\x80", kMeasure, u"\U0001F600"},
  };
  for (const Row& row : rows) {
    // Starting with text makes the empty rows meaningful: a conversion that left the string
    // untouched would fail them.
    Z::WString out = u"old content that must go";
    EXPECT_EQ(Z::Str::UTF8ToWString(row.text.c_str(), out, row.length), 0u) << row.label;
    EXPECT_EQ(U16(out), row.expected) << row.label;
  }
}

TEST_F(Utf8Conversion, KitFormStatuses) {
  Z::WString out = u"kept";
  EXPECT_EQ(Z::Str::UTF8ToWString(nullptr, out), 16u);
  EXPECT_EQ(U16(out), u"kept");
  // 2^31 is refused before the platform is asked: the armed failure is still there after it.
  FailCall(0);
  EXPECT_EQ(Z::Str::UTF8ToWString("a", out, 0x80000000ull), 7u);
  EXPECT_EQ(Z::Str::UTF8ToWString("a", out, 1), 21u);
  // 2^31 - 1 passes the length check (the armed size query then fails, before any byte is read).
  FailCall(0);
  EXPECT_EQ(Z::Str::UTF8ToWString("a", out, 0x7FFFFFFFull), 21u);
  FailCall(1);  // the conversion after a good size query
  EXPECT_EQ(Z::Str::UTF8ToWString("abc", out), 21u);
}

TEST_F(Utf8Conversion, ResultFormDropsOnlyAFinalNul) {
  ZSDK_SKIP_ON_WINDOWS("Wine's UTF-8 decoder groups ill-formed bytes into U+FFFD differently");
  struct Row {
    const char* label;
    std::string text;
    uint64_t length;
    std::u16string expected;
  };
  // The final NUL is where this form parts from the kit form: "ab\0" with length 3 becomes two
  // units here and three there. ED A0 80 gives three U+FFFD because A0 may not follow ED, so no
  // two of the bytes form a valid beginning.
  const std::vector<Row> rows = {
      {"measured", "x\xE2\x82\xAC", kMeasure, u"x\u20AC"},
      {"measured empty", "", kMeasure, u""},
      {"explicit zero", "abc", 0, u""},
      {"explicit with final NUL", std::string("ab\0", 3), 3, u"ab"},
      {"explicit with inner NUL", std::string("a\0b", 3), 3, std::u16string(u"a\0b", 3)},
      {"explicit without NUL", "abcdef", 3, u"abc"},
      {"malformed", "\xC0\x80", kMeasure, u"\uFFFD\uFFFD"},
      {"unpaired surrogate bytes", "\xED\xA0\x80", kMeasure, u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const Row& row : rows) {
    CX::WString out = u"old";
    const Result r = UTF8ToWide(row.text.c_str(), out, row.length);
    EXPECT_EQ(r.code, 0u) << row.label;
    EXPECT_EQ(U16(out), row.expected) << row.label;
  }
}

TEST_F(Utf8Conversion, ResultFormFailures) {
  CX::WString out = u"kept";
  Result r = UTF8ToWide(nullptr, out);
  EXPECT_EQ(r.code, 16u);
  // The null source is reported by its code alone; the message is an empty string, not a null
  // pointer.
  EXPECT_STREQ(r.message, "");
  FailCall(0, 1113);
  r = UTF8ToWide("abc", out);
  EXPECT_EQ(r.code, 21u);
  EXPECT_STREQ(r.message, "MultiByteToWideChar failed with code 1113");
  FailCall(1);
  r = UTF8ToWide("abc", out);
  EXPECT_EQ(r.code, 21u);
  EXPECT_STREQ(r.message, "MultiByteToWideChar failed with code 87");
  // The string has survived a null source, a failed query and a failed fill. The last one matters
  // most: the output may be replaced only after the second platform call has succeeded.
  EXPECT_EQ(U16(out), u"kept");
  FailCall(1);  // the heap path fails the same way and frees its buffer
  EXPECT_EQ(UTF8ToWide(std::string(5000, 'h').c_str(), out).code, 21u);
  CX::String narrow = "kept";
  FailCall(0, 8);
  r = WideToUTF8String(u"abc", narrow);
  EXPECT_EQ(r.code, 21u);
  EXPECT_STREQ(r.message, "WideCharToMultiByte failed with code 8");
  FailCall(1);
  EXPECT_EQ(WideToUTF8String(u"abc", narrow).code, 21u);
  EXPECT_EQ(WideToUTF8String(nullptr, narrow).code, 16u);
  EXPECT_EQ(narrow, "kept");
}

// Texts on both sides of the stack working buffers convert alike.
TEST_F(Utf8Conversion, StackAndHeapBuffersGiveTheSameResult) {
  for (uint64_t units : {3998u, 3999u, 4000u, 4001u, 9000u}) {
    // Measured: the terminator is one of the units, so 3999 characters need 4000.
    std::string text(units - 1 - 2, 'a');
    // With units = 4000 the text is 3997 times 'a' plus these two characters: 3999 units and a
    // terminator, exactly 4000. The accented letter then sits at index 3997, which is units - 3.
    text += "\xC3\xA9z";  // two units, three bytes
    CX::WString wide;
    ASSERT_EQ(UTF8ToWide(text.c_str(), wide).code, 0u) << units;
    ASSERT_EQ(wide.size(), units - 1) << units;
    EXPECT_EQ(wide[units - 3], u'\u00E9');
    EXPECT_EQ(wide.back(), u'z');
    // Back again: the UTF-8 form of the same text, one byte more than the units.
    CX::String narrow = "old";
    ASSERT_EQ(WideToUTF8String(wide.c_str(), narrow).code, 0u);
    EXPECT_EQ(std::string(narrow.data(), narrow.size()), text);
    // The append form keeps this one character, so the converted bytes are compared from offset 1.
    CX::String appended = ">";
    ASSERT_TRUE(WideToUTF8(wide.c_str(), appended));
    EXPECT_EQ(std::string(appended.data() + 1, appended.size() - 1), text);
  }
  for (uint64_t bytes : {7999u, 8000u, 8001u}) {
    // The narrow working buffer holds the terminator too.
    CX::WString wide(bytes - 1, u'w');
    CX::String narrow;
    ASSERT_EQ(WideToUTF8String(wide.c_str(), narrow).code, 0u);
    EXPECT_EQ(narrow.size(), bytes - 1);
    CX::String appended;
    ASSERT_TRUE(WideToUTF8(wide.c_str(), appended));
    EXPECT_EQ(appended, narrow);
  }
}

TEST_F(Utf8Conversion, WideToUtf8ReplacesUnpairedSurrogates) {
  CX::String narrow;
  // The literals are split because 'b' is a hexadecimal digit and would otherwise be read as part
  // of the escape before it. Neither surrogate has a partner, so each becomes EF BF BD.
  ASSERT_EQ(WideToUTF8String(u"a\xD800" u"b\xDC00", narrow).code, 0u);
  EXPECT_EQ(narrow, "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD");
  ASSERT_EQ(WideToUTF8String(u"", narrow).code, 0u);
  EXPECT_EQ(narrow, "");
}

TEST_F(Utf8Conversion, AppendFormLeavesTheOutputAloneOnFailure) {
  CX::String out = "log: ";
  EXPECT_TRUE(WideToUTF8(u"\u00FC", out));
  EXPECT_EQ(out, "log: \xC3\xBC");
  EXPECT_TRUE(WideToUTF8(u"", out));
  EXPECT_EQ(out, "log: \xC3\xBC");
  FailCall(0);
  EXPECT_FALSE(WideToUTF8(u"x", out));
  FailCall(1);
  EXPECT_FALSE(WideToUTF8(u"x", out));
  FailCall(1);
  EXPECT_FALSE(WideToUTF8(CX::WString(9000, u'x').c_str(), out));
  EXPECT_FALSE(WideToUTF8(nullptr, out));
  // Checks the failed query, both failed fills and the null source together: a partial append by
  // any of them would show here.
  EXPECT_EQ(out, "log: \xC3\xBC");
}

TEST_F(Utf8Conversion, BufferFormsSizeAndCheckCapacity) {
  uint64_t count = 0;
  // A null output asks for the size. Length -1 measures the text and counts its terminator, giving
  // 4 units; the explicit 4 bytes below give 3, with no terminator added.
  EXPECT_EQ(UTF8ToWideBuffer("ab\xC3\xA9", -1, nullptr, count).code, 0u);
  EXPECT_EQ(count, 4u);  // with the terminator
  EXPECT_EQ(UTF8ToWideBuffer("ab\xC3\xA9", 4, nullptr, count).code, 0u);
  EXPECT_EQ(count, 3u);
  char16_t wide[8] = {};
  // `count` goes in as the capacity and comes back as the size needed, here 3 and 4, so a caller
  // can enlarge the buffer and call again.
  count = 3;
  Result r = UTF8ToWideBuffer("ab\xC3\xA9", -1, wide, count);
  EXPECT_EQ(r.code, 6u);
  EXPECT_STREQ(r.message, "Output buffer too small");
  EXPECT_EQ(count, 4u);
  count = 4;
  EXPECT_EQ(UTF8ToWideBuffer("ab\xC3\xA9", -1, wide, count).code, 0u);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"ab\u00E9\0", 4));
  // An empty text is one NUL unit.
  count = 0;
  EXPECT_EQ(UTF8ToWideBuffer("", 0, nullptr, count).code, 0u);
  EXPECT_EQ(count, 1u);
  count = 0;
  // A capacity of 0 with a real buffer is an error, not a size query; the null pointer is what
  // selects the query.
  EXPECT_EQ(UTF8ToWideBuffer("", 0, wide, count).code, 6u);
  // The marker proves that the NUL is really written.
  wide[0] = u'#';
  count = 1;
  EXPECT_EQ(UTF8ToWideBuffer("", 0, wide, count).code, 0u);
  EXPECT_EQ(wide[0], u'\0');
  EXPECT_EQ(UTF8ToWideBuffer(nullptr, -1, wide, count).code, 16u);
  EXPECT_EQ(UTF8ToWideBuffer("abc", 0x80000000ll, nullptr, count).code, 7u);
  FailCall(0, 122);
  r = UTF8ToWideBuffer("abc", -1, nullptr, count);
  EXPECT_EQ(r.code, 21u);
  EXPECT_STREQ(r.message, "MultiByteToWideChar failed with code 122");

  char bytes[8] = {};
  count = 0;
  EXPECT_EQ(WideToUTF8Buffer(u"\u20AC", nullptr, count).code, 0u);
  EXPECT_EQ(count, 4u);
  count = 3;
  EXPECT_EQ(WideToUTF8Buffer(u"\u20AC", bytes, count).code, 6u);
  EXPECT_EQ(count, 4u);
  // Reuses the 4 that the refused call stored in `count`: three bytes for the euro sign and one
  // for the terminator.
  EXPECT_EQ(WideToUTF8Buffer(u"\u20AC", bytes, count).code, 0u);
  EXPECT_STREQ(bytes, "\xE2\x82\xAC");
  EXPECT_EQ(WideToUTF8Buffer(nullptr, bytes, count).code, 16u);
  FailCall(1);
  r = WideToUTF8Buffer(u"x", bytes, count);
  EXPECT_EQ(r.code, 21u);
  EXPECT_STREQ(r.message, "WideCharToMultiByte failed with code 87");
}

}  // namespace
}  // namespace CX::Str
