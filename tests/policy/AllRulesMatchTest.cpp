// The policy store over the kit's own matchers: rules loaded from a document, matched against a
// process and its ancestors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/AllRules.h"
#include "tests/policy/MatcherFixture.h"
#include "tests/support/RecordingProcessRules.h"
#include "tests/support/RecordingRuleProvider.h"

namespace MatcherTests {
namespace {

using TestSupport::RecordingProcessRules;
using TestSupport::RecordingRuleProvider;

class PolicyOverMatchers : public MatcherFixture {
 protected:
  void SetUp() override {
    MatcherFixture::SetUp();
    provider_ = RecordingRuleProvider::Make(nullptr, "Z.Test.Provider", nullptr);
    manager_->AddObject(provider_);
    store_ = Z::Policy::AllRules::Create();
    manager_->AddObject(store_);
    ASSERT_EQ(store_->Start(), 0u);
    process_ = RecordingProcessRules::Make(nullptr);
  }
  void TearDown() override {
    process_->Release();
    store_->Stop();
    store_->Release();
    provider_->Release();
    MatcherFixture::TearDown();
  }

  // A document of one category whose rules are {name, expression} pairs.
  uint32_t Load(const std::vector<std::pair<std::string, std::string>>& rules) {
    std::string list;
    for (const auto& [name, expression] : rules) {
      if (!list.empty()) list += ", ";
      list += R"({"name": ")" + name + R"(", "process_match": )" + Expr(expression) + R"(, "data": {}})";
    }
    Json document(R"({"plugins": [{"name": "p", "rules": {"providers": [{"name": "Z.Test.Provider",
                     "categories": [{"name": "c", "rules": [)" +
                  list + "]}]}]}}]}");
    return store_->SetRules(3, document.get(), ExprPropsRuleProcessMatcher::kClassId);
  }
  std::vector<std::string> Evaluate() {
    process_->Clear();
    EXPECT_EQ(store_->EvaluateProcess(true, process_, &chain_, false, false), 0u);
    std::vector<std::string> copied;
    for (const TestSupport::CopiedRule& rule : process_->Rules()) copied.push_back(rule.rule);
    return copied;
  }

  RecordingRuleProvider* provider_ = nullptr;
  Z::Policy::AllRules* store_ = nullptr;
  RecordingProcessRules* process_ = nullptr;
};

TEST_F(PolicyOverMatchers, AProcessGetsTheRulesWhoseExpressionsHoldForItAndItsAncestors) {
  ASSERT_EQ(Load({{"own path", R"(prop("file.path") === env("%SystemRoot%\\NOTEPAD.exe"))"},
                  {"parent", R"(prop("parent.file.path") === "C:\\WINDOWS\\explorer.exe")"},
                  {"other pid", R"(prop("pid") == uint32(1))"},
                  {"grandparent", R"(prop("parent.parent.pid") == uint32(4))"}}),
            0u);
  EXPECT_EQ(Evaluate(), (std::vector<std::string>{"own path", "parent", "grandparent"}));
}

// An "env" call takes an entry of its function's cache at each compile. The rule is stored while
// its matcher is away, so the store has no compiled form; the evaluations after the matcher
// comes back must compile it once, not once each.
TEST_F(PolicyOverMatchers, ARuleStoredWhileItsMatcherWasAwayIsCompiledOnceForAllEvaluations) {
  manager_->RemoveObject(ExprPropsRuleProcessMatcher::kClassId);
  ASSERT_EQ(Load({{"own path", R"(prop("file.path") === env("%SystemRoot%\\NOTEPAD.exe"))"}}), 0u);
  EXPECT_TRUE(Evaluate().empty());
  manager_->AddObject(props_);

  const int expansions = envVars_->Expansions();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Evaluate(), (std::vector<std::string>{"own path"})) << "evaluation " << i;
  EXPECT_EQ(envVars_->Expansions() - expansions, 1);
}

}  // namespace
}  // namespace MatcherTests
