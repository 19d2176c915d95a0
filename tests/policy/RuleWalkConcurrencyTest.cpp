#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "policy/RuleWalk.h"
#include "policy/RulesCollection.h"
#include "sdk/ObjectManager.h"
#include "tests/support/RecordingRuleProvider.h"
#include "tests/support/RunTogether.h"
#include "values/Value.h"

namespace {

// Policy walks run under the policy store's shared lock, so several walk one tree at once, each
// with its own contexts: every walk must see the whole tree and make its own end calls.
TEST(RuleWalkRaces, WalksOfOneTreeRunSideBySide) {
  constexpr int kThreads = 8;
  constexpr int kWalks = 100;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  TestSupport::RecordingRuleProvider* providers[] = {
      TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Test.A", nullptr),
      TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Test.B", nullptr),
  };
  std::atomic<uint64_t> rules{0};
  std::atomic<uint64_t> ends{0};
  for (TestSupport::RecordingRuleProvider* provider : providers) {
    provider->answer = [&](const TestSupport::ProviderCall& call) {
      if (call.call == "Rule") ++rules;
      if (call.call == "End") ++ends;
      // The second rule of each category fails, which the walk must handle per walk.
      return call.call == "Rule" && call.rule.back() == '2' ? 16u : 0u;
    };
    manager->AddObject(provider);
  }
  Z::IValue* data = Z::Value::New();
  Z::Process::RulesLayer layers[5];
  for (uint32_t layer = 0; layer < 5; ++layer) {
    for (const char* provider : {"Z.Test.A", "Z.Test.B"}) {
      for (const char* rule : {"r1", "r2", "r3"}) {
        ASSERT_EQ(layers[layer].AddRule(provider, "cat", "plug", rule, 2, data, nullptr, 0, false, true, 0), 0u);
      }
    }
  }

  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kThreads, [&](int thread) {
    for (int i = 0; i < kWalks; ++i) {
      Z::Policy::RuleWalk walk(manager, static_cast<uint64_t>(thread));
      for (uint32_t layer = 0; layer < 5; ++layer) walk.WalkLayer(layer, layers[layer], nullptr);
      walk.Finish();
      // Per layer and provider r1 answers 0 and r2 fails, which skips r3.
      if (walk.AppliedRules() != 5 * 2) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rules.load(), uint64_t{kThreads} * kWalks * 5 * 2 * 2);
  EXPECT_EQ(ends.load(), uint64_t{kThreads} * kWalks * 2);

  for (Z::Process::RulesLayer& layer : layers) layer.Clear(false);
  data->Release();
  manager->RemoveAll();
  for (TestSupport::RecordingRuleProvider* provider : providers) provider->Release();
  manager->Release();
}

}  // namespace
