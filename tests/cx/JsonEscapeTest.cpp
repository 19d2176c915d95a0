/*
 * Checks EscapeString through tables of C strings and the exact text each must append to a
 * CX::String. Valid input yields code 0, with controls, quotes, both slashes and everything beyond
 * ASCII escaped; malformed UTF-8 yields code 16 and keeps the output produced up to the bad
 * sequence. A last case covers appending, long input and a null text.
 */
#include "cx/JsonEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CX::Data::JSON {
namespace {

TEST(JsonEscape, EveryEscape) {
  struct Row {
    const char* label;
    std::string text;
    std::string escaped;
  };
  // Code points above U+FFFF become a surrogate pair: F0 9F 98 80 is U+1F600, less 0x10000 leaves
  // 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200 give DE00. Other rows sit at
  // the edges of each UTF-8 length, and hex digits must be upper case.
  const std::vector<Row> rows = {
      {"empty", "", ""},
      {"plain", "abc XYZ 09 ~", "abc XYZ 09 ~"},
      {"solidus", "a/b", "a\\/b"},
      {"quotation mark", "say \"hi\"", "say \\\"hi\\\""},
      {"reverse solidus", "C:\\x", "C:\\\\x"},
      {"tab", "\t", "\\u0009"},
      {"line feed", "a\nb", "a\\u000Ab"},
      {"carriage return", "\r", "\\u000D"},
      {"first control", "\x01", "\\u0001"},
      {"last control", "\x1F", "\\u001F"},
      {"space and DEL raw", " \x7F", " \x7F"},
      {"two bytes", "\xC3\xA9", "\\u00E9"},
      {"lowest two bytes", "\xC2\x80", "\\u0080"},
      {"highest two bytes", "\xDF\xBF", "\\u07FF"},
      {"lowest three bytes", "\xE0\xA0\x80", "\\u0800"},
      {"below surrogates", "\xED\x9F\xBF", "\\uD7FF"},
      {"above surrogates", "\xEE\x80\x80", "\\uE000"},
      {"euro", "\xE2\x82\xAC", "\\u20AC"},
      {"highest three bytes", "\xEF\xBF\xBF", "\\uFFFF"},
      {"replacement character", "\xEF\xBF\xBD", "\\uFFFD"},
      {"lowest four bytes", "\xF0\x90\x80\x80", "\\uD800\\uDC00"},
      {"emoji", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"F1 lead", "\xF1\x80\x80\x80", "\\uD8C0\\uDC00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
      {"mixed", "\"p\":\"C:/\xC3\xA9\"\n", "\\\"p\\\":\\\"C:\\/\\u00E9\\\"\\u000A"},
  };
  for (const Row& row : rows) {
    CX::String out;
    const Result r = EscapeString(row.text.c_str(), out);
    EXPECT_EQ(r.code, 0u) << row.label;
    EXPECT_EQ(std::string(out.data(), out.size()), row.escaped) << row.label;
  }
}

TEST(JsonEscape, RejectsMalformedUtf8KeepingWhatCameBefore) {
  struct Row {
    const char* label;
    const char* text;
    const char* kept;
  };
  // The texts carry no length, so a sequence cut by the end has to be rejected on meeting the
  // terminating NUL.
  const std::vector<Row> rows = {
      {"surrogate code point", "a\xED\xA0\x80", "a"},
      {"overlong three bytes", "\xE0\x80\x80", ""},
      {"overlong two bytes", "\xC0\x80", ""},
      {"C1 lead", "\xC1\xBF", ""},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", ""},
      {"F5 lead", "\xF5\x80\x80\x80", ""},
      {"FF", "\xFF", ""},
      {"lone continuation", "ok/\x80", "ok\\/"},
      {"lone lead at the end", "ab\xC3", "ab"},
      {"three bytes cut by the end", "\xE2\x82", ""},
      {"four bytes cut by the end", "x\xF0\x9F\x98", "x"},
      {"sequence cut by ASCII", "\xE2\x82z", ""},
      {"sequence cut by a lead", "\xC3\xC3\xA9", ""},
      {"valid before invalid", "\xC3\xA9\xC3", "\\u00E9"},
  };
  for (const Row& row : rows) {
    // The bracket plays the part of earlier output: a failure must neither clear it nor append
    // anything for the bad sequence.
    CX::String out = "[";
    const Result r = EscapeString(row.text, out);
    EXPECT_EQ(r.code, 16u) << row.label;
    EXPECT_STREQ(r.message, "Invalid UTF8 string") << row.label;
    EXPECT_EQ(std::string(out.data(), out.size()), std::string("[") + row.kept) << row.label;
  }
}

TEST(JsonEscape, AppendsAndHandlesLongTexts) {
  CX::String out = "\"key\":\"";
  std::string text;
  // Each round is 4 bytes in and 9 characters out, so 1200 bytes grow to 2700.
  for (int i = 0; i < 300; ++i) text += "a\xC3\xA9/";
  ASSERT_EQ(EscapeString(text.c_str(), out).code, 0u);
  std::string expected = "\"key\":\"";
  for (int i = 0; i < 300; ++i) expected += "a\\u00E9\\/";
  EXPECT_EQ(std::string(out.data(), out.size()), expected);
  EXPECT_EQ(EscapeString(nullptr, out).code, 16u);
}

}  // namespace
}  // namespace CX::Data::JSON
