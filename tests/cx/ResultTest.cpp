/*
 * Tests a result that carries a code and a message in a fixed array inside the object. The setters
 * are run on storage filled with leftovers, to show that they set the code and terminate the
 * message without relying on a cleared field. The two kinds of message treat excess length
 * differently: constant text is cut, while a formatted message that does not fit or cannot be
 * parsed becomes empty and keeps its code.
 */
#include "cx/Result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace CX {
namespace {

// A result whose message field holds leftovers, as caller storage does.
Result Dirty() {
  Result r;
  r.code = 99;
  // Fills the field up to its last byte, which holds the terminator, so that a setter that forgot
  // to terminate would expose a long run of "x".
  std::memset(r.message, 'x', sizeof(r.message) - 1);
  r.message[sizeof(r.message) - 1] = '\0';
  return r;
}

TEST(Result, SuccessAndBareCodesWriteOnlyCodeAndTerminator) {
  Result r = Dirty();
  r.SetOk();
  EXPECT_EQ(r.code, 0u);
  EXPECT_STREQ(r.message, "");
  EXPECT_TRUE(r.IsOk());
  // Only the first byte is set to zero, so code that copies or compares the whole array would meet
  // old text behind the terminator.
  EXPECT_EQ(r.message[1], 'x');  // the rest of the field is not cleared
  r = Dirty();
  r.SetCode(17);
  EXPECT_EQ(r.code, 17u);
  EXPECT_STREQ(r.message, "");
  EXPECT_FALSE(r.IsOk());
  EXPECT_EQ(Result::Code(12).code, 12u);
  EXPECT_STREQ(Result::Ok().message, "");
}

TEST(Result, ConstantMessagesAreCutAt1023) {
  struct Row {
    size_t length;
    size_t stored;
  };
  // 1023 characters is the longest text stored whole, as the terminator needs a byte of its own;
  // 1024 already loses its last character.
  for (const Row& row : {Row{0, 0}, Row{18, 18}, Row{1023, 1023}, Row{1024, 1023}, Row{5000, 1023}}) {
    const std::string text(row.length, 'm');
    Result r = Dirty();
    r.SetText(18, text.c_str());
    EXPECT_EQ(r.code, 18u);
    EXPECT_EQ(std::strlen(r.message), row.stored) << row.length;
    EXPECT_EQ(std::string(r.message), text.substr(0, row.stored));
  }
  EXPECT_STREQ(Result::Text(4, "End of stream reached").message, "End of stream reached");
}

TEST(Result, FormattedMessages) {
  Result r = Dirty();
  // The type is named explicitly here and deduced in the calls of Result::Formatted below.
  r.SetFormatted<uint32_t>(13, "CreateFileW failed with error {1}", 5u);
  EXPECT_EQ(r.code, 13u);
  EXPECT_STREQ(r.message, "CreateFileW failed with error 5");
  r.SetFormatted<int32_t>(23, "SetEvent failed with error {1}", -1);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "SetEvent failed with error -1");
  r = Dirty();
  r.SetAllocFailed(16002);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate 16002 bytes");
  const Result built = Result::Formatted(21, "MultiByteToWideChar failed with code {1}", 87u);
  EXPECT_EQ(built.code, 21u);
  EXPECT_STREQ(built.message, "MultiByteToWideChar failed with code 87");
  EXPECT_STREQ(Result::Formatted(23, "{1} failed", "HeapAlloc").message, "HeapAlloc failed");
  // 2 to the power of 40 does not fit in 32 bits, so this shows that the byte count is kept at
  // full width.
  EXPECT_STREQ(Result::AllocFailed(uint64_t{1} << 40).message, "Failed to allocate 1099511627776 bytes");
}

TEST(Result, UnformattableMessagesStayEmptyAndKeepTheCode) {
  // "{1:'.'N}" of "e" expands to exactly N characters.
  struct Row {
    const char* format;
    size_t stored;
  };
  // 1023 characters fit, but 1024 gives an empty message and not a cut one. The last three rows
  // fail in parsing: an unclosed brace and two malformed specifications.
  for (const Row& row : {Row{"{1:'.'1023}", 1023}, Row{"{1:'.'1024}", 0}, Row{"{1:'.'4096}", 0},
                         Row{"{1:'.'9000}", 0}, Row{"never closed {1", 0}, Row{"{1:<x}", 0}, Row{"{1:x8}", 0}}) {
    Result r = Dirty();
    r.SetFormatted<uint32_t>(13, row.format, 7u);
    EXPECT_EQ(r.code, 13u) << row.format;
    // The length must be 0 despite the leftovers, so a failed expansion still terminates the
    // field, and no partial text such as "never closed " remains.
    EXPECT_EQ(std::strlen(r.message), row.stored) << row.format;
  }
}

}  // namespace
}  // namespace CX
