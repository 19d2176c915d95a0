#include "cx/UTF8Wildcard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace Z::Str {
namespace {

// Copies a text into a heap block of exactly its size, so that the sanitizer catches a read
// at or past the end.
std::unique_ptr<char[]> Exact(std::string_view s) {
  auto block = std::make_unique<char[]>(s.size() == 0 ? 1 : s.size());
  s.copy(block.get(), s.size());
  return block;
}

bool Match(std::string_view text, std::string_view pattern, bool ignoreCase) {
  const auto t = Exact(text);
  const auto p = Exact(pattern);
  return UTF8WildcardMatch(t.get(), t.get() + text.size(), p.get(), p.get() + pattern.size(),
                           ignoreCase);
}

struct Case {
  std::string_view text;
  std::string_view pattern;
  bool exact;       // result without case folding
  bool ignoreCase;  // result with it
};

void Check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(Match(c->text, c->pattern, false), c->exact)
        << "text '" << c->text << "' pattern '" << c->pattern << "'";
    EXPECT_EQ(Match(c->text, c->pattern, true), c->ignoreCase)
        << "text '" << c->text << "' pattern '" << c->pattern << "' ignoring case";
  }
}

template <size_t N>
void Check(const Case (&cases)[N]) {
  Check(cases, cases + N);
}

TEST(UTF8WildcardMatch, NamesAndCase) {
  const Case cases[] = {
      {"Z.QB.OperationLog", "Z.QB.*", true, true},
      {"Z.QB.OperationLog", "z.qb.*", false, true},
      {"Z.QB.OperationLog", "Z.QB.OperationLog", true, true},
      {"Z.QB.OperationLog", "Z.QB.OperationLo", false, false},
      {"Z.QB.OperationLo", "Z.QB.OperationLog", false, false},
      {"session_start", "SESSION_*", false, true},
      {"\xC3\x89" "COLE", "\xC3\xA9" "cole", false, true},
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80*", false, true},  // ПРИ, пр*
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", false, true},                   // Ａ, ａ
      // Long runs of literals, with and without letters beyond ASCII among them.
      {"C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL", "c:\\windows\\system32\\*.dll", false, true},
      {"C:\\WINDOWS\\SYST\xC3\x89M32\\X", "c:\\windows\\syst\xC3\xA9m32\\*", false, true},
      {"C:\\Windows\\System32\\kernel32.dll", "C:\\Windows\\System32\\kernel33.dll", false,
       false},
  };
  Check(cases);
}

// A single star stops at a backslash, a double star does not.
TEST(UTF8WildcardMatch, StarsAndBackslashes) {
  const Case cases[] = {
      {"C:\\W\\x.dll", "C:\\W\\*.dll", true, true},
      {"c:\\w\\X.DLL", "C:\\W\\*.dll", false, true},
      {"C:\\W\\sub\\x.dll", "C:\\W\\*.dll", false, false},
      {"C:\\W\\a.dll\\b.dll", "C:\\W\\*.dll", false, false},
      {"C:\\W\\sub\\x.dll", "C:\\W\\**.dll", true, true},
      {"C:\\a\\b\\x.dll", "**\\*.dll", true, true},
      {"C:\\a\\b\\x.txt", "**\\*.dll", false, false},
      {"x.dll", "**\\*.dll", false, false},
      {"D:\\build\\out\\obj\\src\\unit_test_main.obj", "**\\unit_test_*.obj", true, true},
      {"D:\\build\\out\\obj\\src\\unit_test_main.obj", "**\\unit_test_*.exe", false, false},
      {"a\\b\\c\\d", "**\\c\\*", true, true},
      {"a\\b\\c\\d", "**\\b\\*", false, false},
      {"a\\b\\c\\d", "**\\B\\**", false, true},
      {"a.b.txt", "*.txt", true, true},
      {"aa", "*a", true, true},
      {"abc", "a*c", true, true},
      {"abc", "a*b", false, false},
      {"abc", "ab*c", true, true},
      {"abc", "abc*", true, true},
      {"abc", "abc**", true, true},
      {"abc", "abc?", false, false},
      {"a\\b", "a*b", false, false},
      {"a\\b", "a**b", true, true},
      // At the end of the pattern a single star may take a backslash that ends the text.
      {"a\\", "a*", true, true},
      {"\\", "*", true, true},
      {"a\\b\\", "a*", false, false},
      {"a\\b", "a*", false, false},
      {"a\\b", "a**", true, true},
  };
  Check(cases);
}

TEST(UTF8WildcardMatch, DoubleStarAndEmptyTexts) {
  const Case cases[] = {
      {"anything at all", "**", true, true},
      {"a\\b\\c", "**", true, true},
      {"x", "***", true, true},
      {"a\\b", "****", true, true},
      {"", "**", false, false},
      {"", "*", false, false},
      {"", "", false, false},
      {"", "?", false, false},
      {"a", "", false, false},
  };
  Check(cases);
}

TEST(UTF8WildcardMatch, QuestionMarkAndEscapes) {
  const Case cases[] = {
      {"\\", "?", true, true},
      {"a\\", "a?", true, true},
      {"\xC3\xA9", "?", true, true},  // one code point of two bytes
      {"\xC3\xA9", "??", false, false},
      {"ab", "?", false, false},
      {"ba", "*?*", true, true},
      {"*", "&*", true, true},
      {"*", "*", true, true},
      {"a", "&*", false, false},
      {"**", "&*", false, false},
      {"?", "&?", true, true},
      {"a", "&?", false, false},
      {"&?", "&&?", true, true},
      {"&x", "&x", true, true},
      {"&", "&", true, true},
      {"a&", "a&", true, true},
      {"&&", "&&", true, true},
      {"a*b*", "**b&*", true, true},
      // After a restart the pattern is read again from the recorded element: "&*" stays a
      // literal star and never becomes "&" and a star.
      {"b*xb&z", "**b&*", false, false},
      {"b*xb*", "**b&*", true, true},
  };
  Check(cases);
}

// One pass with one point per kind of star is not a full search: the latest star replaces the
// earlier single-star point, and the first star may not absorb the backslash.
TEST(UTF8WildcardMatch, RestartPointsLimitTheSearch) {
  const Case cases[] = {
      {"b\\a", "*?*", false, false},
  };
  Check(cases);
}

// Pairs whose encodings differ in length never fold into each other.
TEST(UTF8WildcardMatch, LengthChangingPairsDoNotFold) {
  const Case cases[] = {
      {"\xC8\xBA", "\xE2\xB1\xA5", false, false},          // U+023A, U+2C65
      {"\xE2\xB1\xA5", "\xC8\xBA", false, false},
      {"\xC8\xBA", "\xC8\xBA", true, true},
      {"\xE1\xBA\x9E", "\xC3\x9F", false, false},          // U+1E9E, U+00DF
      {"\xE1\xBA\x9E", "\xE1\xBA\x9E", true, true},
      {"\xF0\x9F\x84\x90", "\xE2\x92\x9C", false, false},  // U+1F110, U+249C
      {"x\xC8\xBA", "*\xE2\xB1\xA5", false, false},
      {"\xC4\xB0", "i", false, false},                     // U+0130 has no partner
  };
  Check(cases);
}

// A text that ends inside a UTF-8 sequence never matches; a pattern that does matches nothing.
TEST(UTF8WildcardMatch, CutOffSequences) {
  const Case cases[] = {
      {"ab\xC3", "**", false, false},
      {"ab\xC3", "ab*", false, false},
      {"ab\xC3", "ab?", false, false},
      {"ab\xC3", "*", false, false},
      {"\xE2\x82", "?", false, false},
      {"a\xF0\x9F\x98", "a**", false, false},
      {"\xE2\x82\xAC", "?", true, true},
      // Lengths come from lead bytes alone: E0 takes the two bytes after it, F0 included.
      {"\xE0\xF0\x80", "?", true, true},
      {"\xE0\xF0\x80", "**", true, true},
      {"\xF0\xE0\x80\x80", "?", true, true},
      {"A\xF0\xC3\xA9", "**", false, false},   // F0 needs four bytes, three remain
      {"\xF0" "A\xC3\xA9", "?", true, true},   // F0 takes all four
      {"a\x80" "b", "a?b", true, true},  // a stray continuation byte is one code point
      {"ab\xC3\xA9", "ab\xC3", false, false},
      {"abc", "ab\xC3", false, false},
      {"abc", "*\xC3", false, false},
      {"abc", "**\xE2\x82", false, false},
  };
  Check(cases);
}

TEST(UTF8WildcardMatch, BytesRangesWithNulAndNullBounds) {
  EXPECT_TRUE(Match(std::string_view("a\0b", 3), "a?b", false));
  EXPECT_FALSE(Match(std::string_view("a\0b", 3), "a", false));
  const char* text = "abc";
  const char* pattern = "**";
  EXPECT_FALSE(UTF8WildcardMatch(nullptr, text + 3, pattern, pattern + 2, false));
  EXPECT_FALSE(UTF8WildcardMatch(text, nullptr, pattern, pattern + 2, false));
  EXPECT_FALSE(UTF8WildcardMatch(text, text + 3, nullptr, pattern + 2, false));
  EXPECT_FALSE(UTF8WildcardMatch(text, text + 3, pattern, nullptr, false));
  EXPECT_FALSE(UTF8WildcardMatch(text + 3, text, pattern, pattern + 2, false));
  EXPECT_TRUE(UTF8WildcardMatch(text, text + 3, pattern, pattern + 2, false));
}

}  // namespace
}  // namespace Z::Str
