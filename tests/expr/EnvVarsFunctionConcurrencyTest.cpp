// "env" values stay readable while other threads change the environment, re-expand the entries
// and compile further calls into the same object.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/expr/FunctionsFixture.h"
#include "tests/support/RunTogether.h"

namespace {

// Thread numbers 0 to 3 run the programs; the two numbers after them change the environment and
// compile.
constexpr int kRunners = 4;
constexpr int kRounds = 3000;
constexpr int kChanges = 300;

// The whole text of a result, read unit by unit.
std::string Read(const Z::Expr::StackValue& v) {
  std::string text;
  for (uint16_t i = 0; i < Z::Expr::ArrayCount(v); ++i) {
    text += static_cast<char>(v.tag == Z::Expr::kOpWString ? Z::Expr::LoadElement<char16_t>(v.data, i)
                                                           : Z::Expr::LoadElement<char>(v.data, i));
  }
  return text;
}

// A reader cannot know which change its run saw, so any "value-" text with the right tail passes:
// "value-17\tail" does, a text cut short or mixed with another does not. The size test comes
// before compare because the subtraction would otherwise wrap and compare would throw.
bool Expected(const std::string& text, const std::string& tail) {
  return text.rfind("value-", 0) == 0 && text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(EnvVarsFunctionConcurrency, RunsReadWhileTheEnvironmentChangesAndCallsCompile) {
  ZTest::Functions f;
  // Has the same prefix as the later values, so runs that come before the first change also pass.
  f.envVars->Set("V", "value-start");
  ZTest::Compiled narrow = f.Compile("env(\"%V%\\\\tail\")");
  ZTest::Compiled wide = f.Compile("env(L\"%V%\")");
  ASSERT_EQ(narrow.status, 0u);
  ASSERT_EQ(wide.status, 0u);
  // Prepare takes the bytes as writable, so it is done once here; the threads then share them
  // read-only.
  ASSERT_EQ(Z::Expr::Prepare(narrow.bytes.data(), narrow.bytes.size()), 0u);
  ASSERT_EQ(Z::Expr::Prepare(wide.bytes.data(), wide.bytes.size()), 0u);
  const auto table = f.RunTable();
  const Z::Expr::RunContext context{f.env.get(), table.data(), static_cast<uint16_t>(table.size())};

  std::vector<int> wrong(kRunners, 0);
  std::vector<std::vector<Z::Expr::StackValue>> kept(kRunners);
  std::atomic<bool> changing{true};
  TestSupport::RunTogether(kRunners + 2, [&](int t) {
    if (t == kRunners) {
      for (int i = 0; i < kChanges; ++i) {
        f.envVars->Set("V", "value-" + std::to_string(i));
        // Set alone leaves the entries as they are; the refresh moves the version that makes the
        // next run expand again.
        f.envVars->Refresh();
      }
      changing = false;
      return;
    }
    if (t == kRunners + 1) {
      // Further calls grow the caches under the runs.
      for (int i = 0; changing && i < 2000; ++i) {
        if (f.Compile(i % 2 == 0 ? "env(\"%V%\")" : "env(L\"%V%\")").status != 0) ++wrong[0];
      }
      return;
    }
    // Each runner needs its own stack, while the context and the code are shared.
    std::vector<Z::Expr::StackValue> stack(Z::Expr::kStackSlots);
    for (int round = 0; round < kRounds; ++round) {
      const ZTest::Compiled& code = round % 2 == 0 ? narrow : wide;
      Z::Expr::StackValue result{};
      if (Z::Expr::Run(stack.data(), stack.size(), code.bytes.data(), code.bytes.size(), &context, &result) != 0 ||
          !Expected(Read(result), round % 2 == 0 ? "\\tail" : "")) {
        ++wrong[t];
      }
      // Keeps the value itself, not a copy of its characters, so the check after the threads reads
      // the memory that was handed out.
      if (round % 100 == 0) kept[t].push_back(result);
    }
  });
  EXPECT_EQ(wrong, std::vector<int>(kRunners, 0));
  // Every text handed out is still whole after its entries moved on.
  for (const auto& values : kept) {
    for (const Z::Expr::StackValue& v : values) EXPECT_TRUE(Expected(Read(v), v.tag == Z::Expr::kOpString ? "\\tail" : ""));
  }
}

}  // namespace
