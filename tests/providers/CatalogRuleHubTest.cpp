// The catalog-change rule as the hub's rule provider takes it: its data, added to the SDK layer
// by the certificate provider, compiles into one filter condition whose handler name reaches the
// provider, with the path services of a started SDK behind the condition's functions.
#include "hub/ConditionRecord.h"
#include "hub/RuleProvider.h"
#include "tests/providers/CatalogFilterFixture.h"
#include "tests/support/HubRuleProvider.h"
#include "tests/support/MemoryIDGen.h"

namespace CertificateTests {
namespace {

TEST_F(CatalogFilter, TheHubsRuleProviderCompilesTheCatalogRule) {
  auto* ids = TestSupport::MemoryIDGen::Make(nullptr);
  auto* hub = TestSupport::HubStandIn::Make(nullptr);
  services_.Manager()->AddObject(ids);
  services_.Manager()->AddObject(hub);
  Z::QB::RuleProvider* rules = hub->Provider();
  ASSERT_EQ(rules->Init(services_.Manager()), 0u);

  const TestSupport::FakeSDKRules::Rule& rule = services_.Rules()->Added().back();
  ASSERT_EQ(rule.rule, Certificate::kRuleName);
  Z::IObject* parsed = nullptr;
  ASSERT_EQ(rules->ParseRuleData(2, rule.data, rule.provider.c_str(), rule.plugin.c_str(), rule.category.c_str(),
                                 rule.categoryPriority, rule.rule.c_str(), rule.priority, rule.mode, &parsed),
            0u);
  const auto& conditions = Z::QB::RuleProvider::RuleData::From(parsed)->Conditions();
  ASSERT_EQ(conditions.size(), 1u);
  const Z::QB::ConditionRecord& condition = *conditions[0];
  EXPECT_EQ(condition.ruleType, static_cast<uint32_t>(Z::QB::RuleType::kFilter));
  EXPECT_EQ(condition.operationClass, 1);
  EXPECT_EQ(condition.operation, 4);
  EXPECT_EQ(condition.mode, 2u);
  EXPECT_EQ(condition.actions, 1u);
  ASSERT_NE(condition.HandlerName(), nullptr);
  EXPECT_STREQ(condition.HandlerName(), Certificate::kRuleFilter);
  EXPECT_GT(condition.bytecodeSize, 0u);
  parsed->Release();
  EXPECT_EQ(rules->Uninit(), 0u);
  hub->Release();
  ids->Release();
}

}  // namespace
}  // namespace CertificateTests
