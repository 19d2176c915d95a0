// The policy store over a process's own rule store, inside its image object: what an evaluation
// copies, what it keeps of the process's own rules, and how long the copies' data lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/AllRules.h"
#include "tests/policy/PolicyStoreFixture.h"
#include "tests/process/RulesStoreFixture.h"

namespace PolicyTests {
namespace {

class PolicyOverProcessStore : public ::testing::Test {
 protected:
  PolicyOverProcessStore() : store_(Z::Policy::AllRules::Create()), matcher_(FakeMatcher::Make()) {
    process_.manager->AddObject(matcher_);
    process_.Provider("Z.Test.P");
    process_.manager->AddObject(store_);
    EXPECT_EQ(store_->Start(), 0u);
  }
  // The manager, which the process fixture empties last, holds both as well.
  ~PolicyOverProcessStore() override {
    store_->Stop();
    store_->Release();
    matcher_->Release();
  }

  uint32_t Add(uint32_t layer, const char* category, const char* rule, int64_t priority, const char* expression,
               const char* data = R"({"type": "rule"})") {
    JsonValue value(data);
    return store_->AddRule(layer, "Z.Test.P", kMatcher, category, "policy", rule, kProduction, expression, value.get(),
                           priority, false, 5);
  }
  uint32_t Evaluate(bool apply) { return store_->EvaluateProcess(true, process_.image, nullptr, apply, false); }
  // The rules the provider was walked through for the process, in walk order.
  Lines ProcessWalk() const {
    Lines rules;
    for (const TestSupport::ProviderCall& call : process_.log.Calls()) {
      if (call.call == "Rule" && !call.policy) rules.push_back(call.rule);
    }
    return rules;
  }

  TestSupport::RulesStore process_;
  Z::Policy::AllRules* store_;
  FakeMatcher* matcher_;
};

TEST_F(PolicyOverProcessStore, EvaluationRenewsTheCopiedRulesAndKeepsTheProcesssOwn) {
  ASSERT_EQ(process_.Own(3, "Z.Test.P", "own", "mine"), 0u);
  ASSERT_EQ(Add(3, "c", "yes", 1, "true"), 0u);
  ASSERT_EQ(Add(3, "c", "no", 2, "false"), 0u);
  ASSERT_EQ(Add(0, "high", "first", 0, "true"), 0u);

  ASSERT_EQ(Evaluate(true), 0u);
  const std::string own = "plug Z.Test.P own@9223372036854775807 mine@0:production";
  EXPECT_EQ(process_.Outline(3), (Lines{own, "policy Z.Test.P c@5 yes@1:production"}));
  EXPECT_EQ(process_.Outline(0), (Lines{"policy Z.Test.P high@5 first@0:production"}));
  EXPECT_EQ(ProcessWalk(), (Lines{"first", "yes", "mine"})) << "applied, copies and own rules alike";

  // A changed policy replaces the copies at the next evaluation; the own rule stays.
  ASSERT_EQ(store_->RemoveRule(3, "Z.Test.P", "c", "yes"), 0u);
  ASSERT_EQ(Add(3, "c", "later", 3, "true"), 0u);
  ASSERT_EQ(store_->ClearLayer(0), 0u);
  process_.log.Clear();
  ASSERT_EQ(Evaluate(false), 0u);
  EXPECT_EQ(process_.Outline(3), (Lines{own, "policy Z.Test.P c@5 later@3:production"}));
  EXPECT_TRUE(process_.Outline(0).empty());
  EXPECT_TRUE(ProcessWalk().empty()) << "nothing applied without apply";
}

// A copy refers to the policy rule's data and rule data: they outlive the policy rule and go
// with the last copy.
TEST_F(PolicyOverProcessStore, ACopyKeepsItsDataAfterThePolicyRuleIsGone) {
  const int liveData = TestSupport::RecordedRuleData::live;
  ASSERT_EQ(Add(2, "c", "r", 0, "true", R"({"type": "rule", "n": 7})"), 0u);
  ASSERT_EQ(Evaluate(false), 0u);
  ASSERT_EQ(store_->Stop(), 0u);
  EXPECT_EQ(TestSupport::RecordedRuleData::live, liveData + 1);

  Z::IValue* document = nullptr;
  ASSERT_EQ(process_.store->GetRules(2, &document), 0u);
  const Z::IValue* rule = static_cast<const Z::IValue*>(document)
                              ->Member("plugins")
                              ->Element(0)
                              ->Member("rules")
                              ->Member("providers")
                              ->Element(0)
                              ->Member("categories")
                              ->Element(0)
                              ->Member("rules")
                              ->Element(0);
  EXPECT_STREQ(rule->Member("name")->GetString(""), "r");
  EXPECT_EQ(rule->Member("data")->Member("n")->GetInt(0), 7);
  document->Release();

  ASSERT_EQ(process_.store->ClearLayer(2, false), 0u);
  EXPECT_EQ(TestSupport::RecordedRuleData::live, liveData);
}

}  // namespace
}  // namespace PolicyTests
