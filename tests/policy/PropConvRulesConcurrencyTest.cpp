/*
 * Lets eight threads apply one parsed rule 200 times each, every round to a fresh collection of
 * its own. Only the provider, the JSON data and the rule data are shared, so a merge that wrote to
 * any of them would be a data race.
 */
#include <gtest/gtest.h>

#include "policy/PropConvRules.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/support/RunTogether.h"
#include "tests/values/PropsTestSupport.h"
#include "values/IProps.h"

namespace {

// One rule's collection is only read once made, so threads evaluating different processes
// merge it at the same time.
TEST(PropConvRulesConcurrency, OneRuleMergesIntoManyProcessesAtOnce) {
  Z::PropsProvider::PropConvRules* provider = Z::PropsProvider::PropConvRules::Create();
  ZTest::Held data(ZTest::Json(R"({"props": [{"name": "tag", "type": "string[]", "value": ["a", "b"]},
                                             {"name": "level", "type": "uint32", "value": 3}]})"));
  Z::IObject* ruleData = nullptr;
  ASSERT_EQ(provider->ParseRuleData(0, data.get(), "p", "plug", "c", 0, "r", 0, 2, &ruleData), 0u);
  ASSERT_NE(ruleData, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  TestSupport::RunTogether(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      ZTest::HeldProps owner;
      // Starts at 1 so that reading 3 afterwards proves the rule overwrote it.
      owner->SetUInt32("level", 1);
      EXPECT_EQ(provider->ApplyRuleToProps(owner.get(), 0, "c", "r", 2, data.get(), ruleData, 0), 0u);
      EXPECT_EQ(owner->GetUInt32("level", nullptr, 0), 3u);
      // Two, not three: "tag" is added, while "level" replaces the entry already there.
      EXPECT_EQ(owner->Count(), 2u);
    }
  });

  ruleData->Release();
  provider->Release();
}

}  // namespace
