#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/policy/MatcherFixture.h"
#include "tests/support/RunTogether.h"

namespace MatcherTests {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 150;

using MatcherRaces = MatcherFixture;

// The policy store evaluates processes under its shared lock, so one matcher runs for many
// threads at once, kept forms and forms compiled for a single call alike.
TEST_F(MatcherRaces, ManyThreadsMatchWithOneMatcher) {
  struct Rule {
    Z::Policy::IRuleProcessMatcher* matcher;
    std::string text;
    bool matches;
  };
  const Rule rules[] = {
      {start_, "oprval(0) == uint32(4321) && oprval(1) ### senv(\"%SystemRoot%\\\\*\")", true},
      {start_, "oprval(2) == nt2dos(\"\\\\Device\\\\HarddiskVolume2\\\\x.exe\")", false},
      {props_, "prop(\"file.path\") === env(\"%SystemRoot%\\\\notepad.exe\")", true},
      {props_, "intersect(prop(\"*.pid\"), [4, 8]) || prop(\"parent.pid\", uint32(0)) == uint32(1)", false},
  };
  std::vector<Json*> values;
  std::vector<MatchData*> kept;
  for (const Rule& rule : rules) {
    values.push_back(new Json(Expr(rule.text)));
    MatchData* data = nullptr;
    ASSERT_EQ(rule.matcher->Compile(values.back()->get(), &data), 0u) << rule.text;
    kept.push_back(data);
  }
  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      const size_t which = static_cast<size_t>(thread + round) % std::size(rules);
      const Rule& rule = rules[which];
      bool matches = !rule.matches;
      // Every third call compiles for itself.
      MatchData* form = round % 3 == 0 ? nullptr : kept[which];
      if (rule.matcher->Match(image_, &chain_, values[which]->get(), form, &matches) != 0 ||
          matches != rule.matches) {
        ++wrong;
      }
      // The environment moves on now and then, so that "env" texts are expanded again while
      // other threads read them.
      if (thread == 0 && round % 25 == 0) envVars_->Refresh();
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  for (MatchData* data : kept) data->Release();
  for (Json* value : values) delete value;
}

// Compiles on many threads at once leave the environment's statistics exact: every node goes
// back, and each compile counts the same allocations it counts alone.
TEST_F(MatcherRaces, ConcurrentCompilesKeepTheStatisticsExact) {
  Json processMatch(Expr("intersect_ci(prop(\"file.path\"), [\"a\", \"b\", \"c:\\\\windows\\\\notepad.exe\"]) && "
                         "prop_parents_count() == uint16(3)"));
  Z::Nano::Environment* environment = props_->Environment();
  bool matches = false;
  const Z::Nano::Statistics before = environment->Snapshot();
  ASSERT_EQ(props_->Match(image_, &chain_, processMatch.get(), nullptr, &matches), 0u);
  ASSERT_TRUE(matches);
  const Z::Nano::Statistics once = environment->Snapshot();
  const uint64_t perCompile = once.allocations - before.allocations;
  const uint64_t bytesPerCompile = once.bytesAllocated - before.bytesAllocated;
  ASSERT_GT(perCompile, 0u);
  ASSERT_EQ(once.liveBlocks, before.liveBlocks);

  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      bool answer = false;
      if (props_->Match(image_, &chain_, processMatch.get(), nullptr, &answer) != 0 || !answer) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  const Z::Nano::Statistics after = environment->Snapshot();
  const uint64_t compiles = uint64_t{kThreads} * kRounds;
  EXPECT_EQ(after.allocations, once.allocations + compiles * perCompile);
  EXPECT_EQ(after.bytesAllocated, once.bytesAllocated + compiles * bytesPerCompile);
  EXPECT_EQ(after.liveBlocks, before.liveBlocks);
  EXPECT_EQ(after.liveBytes, before.liveBytes);
  EXPECT_GE(after.peakBlocks, once.peakBlocks);
}

}  // namespace
}  // namespace MatcherTests
