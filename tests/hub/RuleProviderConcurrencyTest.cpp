// The rule provider under walks of many processes at once: rule data parsed on several threads,
// blocks built, shared through the cache and given back while the cache is cleaned.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hub/ProcessPoliciesWriter.h"
#include "hub/RuleProvider.h"
#include "tests/support/HubRuleProvider.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RunTogether.h"

namespace {

using Z::QB::RuleProvider;
using Z::QB::ProcessPolicies::Writer;

std::string RuleData(int variant) {
  return R"({"type": "filter", "conditions": [{"name": "c", "operationclass_id": 1, "operation_id": )" +
         std::to_string(1 << (variant % 4)) +
         R"(, "operation_type": "pre", "actions": [1], "expr": "oprval(2) == 7", "filter_name": "f"}]})";
}

std::atomic<uint64_t> gNow{0};

TEST(RuleProviderConcurrency, WalksShareBlocksThroughTheCache) {
  TestSupport::HubRuleProvider hub;
  RuleProvider* provider = hub.Provider();
  provider->SetClock([] { return gNow.load(); });
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  TestSupport::RunTogether(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      TestSupport::JsonValue data(RuleData(t + round));
      Z::IObject* ruleData = nullptr;
      // Four rules in all: equal names give equal condition ids, so walks build equal blocks.
      const std::string rule = "r" + std::to_string((t + round) % 4);
      if (provider->ParseRuleData(3, data.get(), RuleProvider::kProviderName, "plug", "cat", 0, rule.c_str(), 0, 2,
                                  &ruleData) != 0) {
        ++failures;
        continue;
      }
      uint64_t context = 0;
      if (provider->OnApplyRulesBegin(nullptr, &context, nullptr) != 0 ||
          provider->OnApplyRulesRule(nullptr, context, 3, "cat", "plug", 0, rule.c_str(), 0, 2, nullptr, ruleData) !=
              0) {
        ++failures;
      }
      auto* writer = reinterpret_cast<Writer*>(static_cast<uintptr_t>(context));
      uint32_t key = 0;
      void* block = nullptr;
      uint64_t size = 0;
      if (writer == nullptr || writer->Serialize(provider, &key, &block, &size, nullptr) != 0 || block == nullptr ||
          provider->Release(key) != 0) {
        ++failures;
      }
      // Ends the walk (no process: nothing is sent) and cleans the cache.
      provider->OnApplyRulesEnd(nullptr, context, 1);
      if (t == 0) gNow += 200000;
      ruleData->Release();
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // Every hold a walk took was given back: after ten idle minutes nothing is left.
  gNow += 600000;
  provider->CleanBuffers();
  EXPECT_EQ(provider->CachedBuffers(), 0u);
  EXPECT_EQ(provider->Environment()->Snapshot().liveBlocks, 0u);
  provider->SetClock(nullptr);
}

}  // namespace
