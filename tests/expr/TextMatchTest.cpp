// The text routines of the expression runtime: case-blind ordering and the UTF-16 wildcard
// match, with the ntdll case routines and with the system fallbacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expr/CompareNoCase.h"
#include "expr/WideWildcard.h"
#include "hub/NanoEnvironment.h"
#include "platform/emu/SystemModules.h"

namespace {

// The three ways a run may fold case: the environment's ntdll routines, an environment made
// while ntdll was hidden (fallbacks), and no environment.
class CaseRoutines : public testing::Test {
 protected:
  void SetUp() override {
    withRoutines_ = Z::Nano::Environment::Create();
    auto& modules = Platform::Emu::SystemModules::Instance();
    ASSERT_TRUE(modules.HideModule(u"ntdll.dll"));
    withoutRoutines_ = Z::Nano::Environment::Create();
    modules.Restore();
    ASSERT_NE(withRoutines_, nullptr);
    ASSERT_NE(withoutRoutines_, nullptr);
    ASSERT_NE(withRoutines_->UpperCharRoutine(), nullptr);
    ASSERT_EQ(withoutRoutines_->UpperCharRoutine(), nullptr);
  }
  void TearDown() override {
    Z::Nano::Environment::Destroy(withRoutines_);
    Z::Nano::Environment::Destroy(withoutRoutines_);
  }
  std::vector<const Z::Nano::Environment*> All() const { return {withRoutines_, withoutRoutines_, nullptr}; }

  Z::Nano::Environment* withRoutines_ = nullptr;
  Z::Nano::Environment* withoutRoutines_ = nullptr;
};

TEST_F(CaseRoutines, CompareNoCaseAOrdersUpperCasedBytesAsSigned) {
  struct Case {
    const char* left;
    const char* right;
    int order;
  };
  const Case cases[] = {
      {"abc", "ABC", 0},  {"abc", "abd", -1}, {"ABD", "abc", 1},   {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},        {"", "a", -1},
      // Upper-cased before comparing: "_" and "[" lie between the capitals and the small letters.
      {"_", "a", 1},      {"[", "A", 1},
      // Signed bytes: everything from 0x80 is below ASCII; 1252 letters fold.
      {"\x80", "a", -1},  {"a", "\xE9", 1},   {"\xE9t\xE9", "\xC9T\xC9", 0}, {"\x9A", "\x8A", 0},
      {"\xFF", "\x9F", 0},
  };
  for (const Z::Nano::Environment* env : All()) {
    for (const Case& c : cases) {
      EXPECT_EQ(Z::Str::CompareNoCaseA(env, c.left, c.right), c.order) << c.left << " " << c.right;
    }
  }
}

TEST_F(CaseRoutines, CompareNoCaseWOrdersUpperCasedUnitsAsUnsigned) {
  struct Case {
    const char16_t* left;
    const char16_t* right;
    int order;
  };
  const Case cases[] = {
      {u"abc", u"ABC", 0},         {u"ab", u"abc", -1},      {u"b", u"A", 1},  {u"_", u"a", 1},
      {u"\uFFFD", u"a", 1},        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0},
      {u"\u0436", u"\u0416", 0},   {u"", u"", 0},
  };
  for (const Z::Nano::Environment* env : All()) {
    for (const Case& c : cases) {
      EXPECT_EQ(Z::Str::CompareNoCaseW(env, c.left, c.right), c.order);
      // Bytecode keeps texts at any address.
      std::vector<uint8_t> odd(1 + 2 * std::char_traits<char16_t>::length(c.left) + 2);
      std::memcpy(odd.data() + 1, c.left, odd.size() - 1);
      EXPECT_EQ(Z::Str::CompareNoCaseW(env, reinterpret_cast<const char16_t*>(odd.data() + 1), c.right), c.order);
    }
  }
}

TEST_F(CaseRoutines, OneCharacterFoldingFallsBackToTheSystem) {
  for (const Z::Nano::Environment* env : All()) {
    EXPECT_EQ(Z::Str::UpperCharA(env, 'q'), 'Q');
    EXPECT_EQ(Z::Str::UpperCharA(env, '\xFF'), '\x9F');
    EXPECT_EQ(Z::Str::UpperCharW(env, u'\u00FF'), u'\u0178');
    EXPECT_EQ(Z::Str::LowerCharW(env, u'\u0416'), u'\u0436');
  }
  EXPECT_EQ(Z::Str::LowerCharA('\xC9'), '\xE9');
}

struct WildcardCase {
  const char16_t* text;
  const char16_t* pattern;
  bool ignoreCase;
  bool matches;
};

bool Match(const std::u16string& text, const std::u16string& pattern, bool ignoreCase,
           const Z::Nano::Environment* env) {
  return Z::Str::WideWildcardMatch(text.data(), text.data() + text.size(), pattern.data(),
                                   pattern.data() + pattern.size(), ignoreCase, env);
}

TEST_F(CaseRoutines, WideWildcardMatchBacktracksToTheLatestStar) {
  const WildcardCase cases[] = {
      {u"abc", u"abc", false, true},           {u"abc", u"ab", false, false},
      {u"ab", u"abc", false, false},           {u"abc", u"a?c", false, true},
      {u"ac", u"a?c", false, false},           {u"a\\b", u"a?b", false, true},
      // An empty text matches nothing; "**" everything else.
      {u"", u"**", false, false},              {u"", u"", false, false},
      {u"x", u"**", false, true},              {u"x", u"", false, false},
      // A single star stops at a backslash, unless it ends the pattern and the backslash the text.
      {u"a\\b", u"*", false, false},           {u"a\\", u"*", false, true},
      {u"a\\b", u"**", false, true},           {u"a\\b", u"*\\*", false, true},
      {u"a\\b\\c", u"*\\*", false, false},     {u"a\\b\\c", u"**\\*", false, true},
      {u"a\\b\\c", u"*\\**", false, true},     {u"x\\y\\z.exe", u"x\\**.exe", false, true},
      {u"x\\y\\z.exe", u"x\\*.exe", false, false},  {u"x\\z.exe", u"x\\*.exe", false, true},
      {u"C:\\a\\b\\c\\d.sys", u"C:\\**\\c\\*.sys", false, true},
      // Only the latest single star backtracks: "*?*" cannot spread "b\a" over both stars.
      {u"b\\a", u"*?*", false, false},         {u"ba", u"*?*", false, true},
      // On a mismatch the star takes one more unit and matching resumes.
      {u"abcabd", u"*abd", false, true},       {u"aaab", u"*a*b", false, true},
      {u"abab", u"*ab", false, true},          {u"ab", u"*b*", false, true},
      {u"abc", u"abc*", false, true},          {u"abc", u"abc**", false, true},
      {u"abcd", u"*c", false, false},
      // "&" makes the star or question mark after it literal, and is itself before anything else.
      {u"a*c", u"a&*c", false, true},          {u"abc", u"a&*c", false, false},
      {u"a?c", u"a&?c", false, true},          {u"abc", u"a&?c", false, false},
      {u"a&c", u"a&c", false, true},           {u"a&", u"a&", false, true},
      {u"abc", u"abc&*", false, false},        {u"abc*", u"abc&*", false, true},
      // Letter case.
      {u"ABC", u"a*", false, false},           {u"ABC", u"a*", true, true},
      {u"\u00C9T\u00C9", u"\u00E9?\u00E9", true, true}, {u"\u0416", u"\u0436", true, true},
      {u"\u0416", u"\u0436", false, false},
  };
  for (const Z::Nano::Environment* env : All()) {
    for (const WildcardCase& c : cases) {
      EXPECT_EQ(Match(c.text, c.pattern, c.ignoreCase, env), c.matches)
          << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) << " / "
          << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
    }
  }
}

TEST(WideWildcardMatch, ReadsOnlyInsideItsBoundsAtAnyAlignment) {
  const char16_t text[] = u"abc";
  const char16_t pattern[] = u"a*";
  EXPECT_FALSE(Z::Str::WideWildcardMatch(nullptr, text + 3, pattern, pattern + 2, false, nullptr));
  EXPECT_FALSE(Z::Str::WideWildcardMatch(text, nullptr, pattern, pattern + 2, false, nullptr));
  EXPECT_FALSE(Z::Str::WideWildcardMatch(text, text + 3, nullptr, pattern + 2, false, nullptr));
  EXPECT_FALSE(Z::Str::WideWildcardMatch(text + 2, text, pattern, pattern + 2, false, nullptr));
  // The bounds cut texts that go on: "ab" of "abc", the pattern "a" of "a*".
  EXPECT_TRUE(Z::Str::WideWildcardMatch(text, text + 2, u"ab", u"ab" + 2, false, nullptr));
  EXPECT_FALSE(Z::Str::WideWildcardMatch(text, text + 3, pattern, pattern + 1, false, nullptr));

  // Heap copies of exactly the bounds, at odd addresses, so a read past them is caught.
  std::vector<uint8_t> oddText(1 + 6);
  std::vector<uint8_t> oddPattern(1 + 4);
  std::memcpy(oddText.data() + 1, text, 6);
  std::memcpy(oddPattern.data() + 1, u"?*", 4);
  const auto* t = reinterpret_cast<const char16_t*>(oddText.data() + 1);
  const auto* p = reinterpret_cast<const char16_t*>(oddPattern.data() + 1);
  EXPECT_TRUE(Z::Str::WideWildcardMatch(t, t + 3, p, p + 2, true, nullptr));
}

}  // namespace
