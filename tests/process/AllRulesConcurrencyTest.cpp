#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "process/IAllRules.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/RunTogether.h"

namespace {

// One process's store as the kit reaches it at once: the policy store's evaluation clearing
// and copying shared rules and applying them (hub threads), the allow/deny lists applying
// their own provider (driver threads), the trust-level manager loading its layer, and the host
// adding, removing and dumping rules. Every walk must see whole layers and begin and end each
// provider once; what the host kept must all be there at the end.
TEST(AllRulesRaces, AddsRemovesAppliesAndDumpsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  TestSupport::RulesStore rules;
  Z::Process::IAllRules* store = rules.store;
  std::atomic<int64_t> begun{0};
  std::atomic<int64_t> ended{0};
  std::atomic<uint64_t> reentered{0};
  for (const char* name : {"Z.Test.P", "Z.Test.Lists", "Z.Test.SDK"}) {
    // Unrecorded: the log would only grow.
    TestSupport::RecordingRuleProvider* provider = rules.Provider(name, false);
    provider->answer = [&](const TestSupport::ProviderCall& call) {
      if (call.call == "Begin") ++begun;
      if (call.call == "End") ++ended;
      // A call-back may read the store it is walked by.
      if (call.call == "Rule" && store->CountRules() > 0) ++reentered;
      return 0u;
    };
  }
  Z::IValue* policyData = rules.Data(R"({"action": "allow"})");
  Z::IValue* ownData = rules.Data(R"({"x": 1})");
  Z::IValue* level = rules.Data(R"({"plugins": [{"name": "trust", "rules": {"providers": [{"name": "Z.Test.SDK",
      "categories": [{"name": "level", "rules": [{"name": "a", "data": {}}, {"name": "b", "data": {}}]}]}]}}]})");

  std::atomic<int> wrong{0};
  TestSupport::RunTogether(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t layer = static_cast<uint32_t>(round % 5);
      switch (thread % 4) {
        case 0: {  // the host: own rules, every odd one removed again
          const std::string name = "own-" + std::to_string(thread) + "-" + std::to_string(round);
          if (store->AddRule(layer, "Z.Test.P", "host", "plug", name.c_str(), 2, ownData, nullptr, round, false, false,
                             0) != 0) {
            ++wrong;
          }
          if (round % 2 == 1 && store->RemoveRule(layer, "Z.Test.P", "host", name.c_str(), false) != 0) ++wrong;
          break;
        }
        case 1: {  // the policy store: its rules replaced and applied
          for (uint32_t each = 0; each < 5; ++each) store->ClearLayer(each, true);
          const std::string category = "policy-" + std::to_string(thread);
          store->AddProvider(layer, "Z.Test.P");
          store->AddCategory(layer, "Z.Test.P", category.c_str(), "plug", INT64_MAX);
          for (const char* rule : {"p1", "p2", "p3"}) {
            store->AddRule(layer, "Z.Test.P", category.c_str(), "plug", rule, 2, policyData, nullptr, 0, false, true,
                           INT64_MAX);
          }
          store->ApplyAll(false);
          break;
        }
        case 2: {  // the allow/deny lists and the hub's re-application
          int request = thread;
          store->AddRule(layer, "Z.Test.Lists", "list", "plug", "deny", 2, policyData, nullptr, 0, true, true, 0);
          store->Apply("Z.Test.Lists", &request, false);
          store->ApplyAllAndWriteShortNames(layer, false);
          break;
        }
        default: {  // the trust-level manager and the host's dumps
          if (store->SetRules(2, level) != 0) ++wrong;
          store->SetRulesDumpMode(round % 2 == 0 ? 2 : 1);
          Z::IValue* document = nullptr;
          if (store->GetRules(layer, &document) != 0) {
            ++wrong;
          } else if (!static_cast<const Z::IValue*>(document)->Member("plugins")->IsArray()) {
            ++wrong;
          }
          if (document != nullptr) document->Release();
          (void)store->CountRules();
          break;
        }
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(begun.load(), ended.load()) << "every provider begun was ended";
  EXPECT_GT(reentered.load(), 0u);

  // Only the host's even rounds and the trust level's two rules stay once the policy's go.
  for (uint32_t layer = 0; layer < 5; ++layer) ASSERT_EQ(store->ClearLayer(layer, true), 0u);
  const uint64_t hosts = (kThreads + 3) / 4;
  EXPECT_EQ(store->CountRules(), hosts * (kRounds / 2) + 2);
}

}  // namespace
