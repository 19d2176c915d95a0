// Trust levels reached from several threads while processes start and end: initial levels by
// pid (the first of them compiling the expression level at once), steps up and down, settings,
// translations and walks over the whole table, each under its records' locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "process/IWriter.h"
#include "tests/process/TrustLevelFixture.h"
#include "tests/support/RunTogether.h"

namespace TrustLevelTests {
namespace {

constexpr int kAdders = 3;
constexpr int kChangers = 4;
constexpr int kRounds = 40;

uint32_t PidOf(int thread, int round) { return 1000 * static_cast<uint32_t>(thread + 1) + static_cast<uint32_t>(round); }
std::string PuidOf(int thread, int round) { return std::to_string(thread) + "-" + std::to_string(round); }

using TrustLevelConcurrencyTest = TrustLevelFixture;

TEST_F(TrustLevelConcurrencyTest, LevelsChangeWhileProcessesComeAndGo) {
  StartAll();
  ASSERT_EQ(trust_->AddTrustLevel(10, Initializer(), Rules(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(20, Initializer(), Rules(), UINT64_MAX), 0u);
  ASSERT_EQ(trust_->AddTrustLevel(30, "prop(\"parent.pid\") == 4 or prop_parents_count() > 2", Rules()), 0u);
  ASSERT_EQ(trust_->SetDefaultTrustLevel(20), 0u);
  auto* translator = TestTranslator::Make(nullptr);
  ASSERT_EQ(trust_->AddTranslator(translator), 0u);
  std::atomic<int64_t> clock{0};
  std::atomic<int> unexpected{0};
  std::atomic<int> addersLeft{kAdders};

  TestSupport::RunTogether(kAdders + kChangers, [&](int t) {
    if (t < kAdders) {
      // Chains of three generations under pid 4; the oldest ends once its grandchild runs.
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t parent = round % 3 == 0 ? 4 : PidOf(t, round - 1);
        if (Add(PuidOf(t, round), PidOf(t, round), parent, ++clock) != 0) ++unexpected;
        const uint32_t status = trust_->InitTrustLevel(PidOf(t, round));
        if (status != 0) ++unexpected;
        if (round >= 3) (void)manager_->RemoveProcess(PuidOf(t, round - 3).c_str());
      }
      --addersLeft;
      return;
    }
    const int peer = t % kAdders;
    for (int round = 0; addersLeft.load() > 0 || round < kRounds; ++round) {
      if (Z::Process::IWriter* writer = manager_->GetWriterByPid(PidOf(peer, round % kRounds))) {
        switch (round % 3) {
          case 0: (void)trust_->RaiseTrustLevel(writer->GetObject()); break;
          case 1: (void)trust_->LowerTrustLevel(writer->GetObject()); break;
          default: (void)trust_->SetTrustLevel(10, writer->GetObject()); break;
        }
        writer->Release();
      }
      switch (round % 4) {
        case 0: (void)trust_->TranslateAllTrustLevels(); break;
        case 1: (void)trust_->InitAllTrustLevels(); break;
        case 2: (void)trust_->Dump(5); break;
        default: (void)trust_->InitTrustLevel(PidOf(peer, round % kRounds)); break;
      }
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(translator->Calls().empty());
  // Every process still running holds a configured level.
  for (int t = 0; t < kAdders; ++t) {
    for (int round = kRounds - 3; round < kRounds; ++round) {
      const int64_t level = LevelOf(PidOf(t, round));
      EXPECT_TRUE(level == 10 || level == 20 || level == 30) << PidOf(t, round) << " " << level;
    }
  }
  translator->Release();
}

}  // namespace
}  // namespace TrustLevelTests
