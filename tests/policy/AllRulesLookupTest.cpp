// The policy store's look-ups by name, its ordered inserts and the matchers an evaluation binds:
// large categories, documents, merges, replaces, failed allocations and many matchers must give
// what one insert after the other, found by a walk of the lists, gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/policy/PolicyStoreFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PrivateHeapFaults.h"
#include "tests/support/QuietPlugin.h"

namespace PolicyTests {
namespace {

class NotAMatcher final : public TestSupport::QuietPlugin<NotAMatcher> {
 public:
  static constexpr const char* kClassId = "Z.Test.NotAMatcher";
};

// Priorities out of order, each taken by many rules.
int64_t Scattered(int rule) { return (static_cast<int64_t>(rule) * 7919) % 23 - 11; }

class PolicyLookups : public PolicyStore {
 protected:
  PolicyLookups() {
    Matcher();
    Provider("Z.A", 1);
    Provider("Z.B", 2);
  }
  void TearDown() override { Platform::HeapFaults::Reset(); }

  uint32_t Set(uint32_t layer, const std::string& json) {
    JsonValue document(json);
    return store_->SetRules(layer, document.get(), kMatcher);
  }
  static std::string Rule(const std::string& name, int64_t priority, const char* mode = "production") {
    return R"({"name": ")" + name + R"(", "priority": )" + std::to_string(priority) + R"(, "mode": ")" + mode +
           R"(", "process_match": {"expr": "true"}, "data": {"type": "rule"}})";
  }
  static std::string Category(const std::string& name, const std::vector<std::string>& rules, int64_t priority = 0) {
    std::string text = R"({"name": ")" + name + R"(", "priority": )" + std::to_string(priority) + R"(, "rules": [)";
    for (size_t i = 0; i < rules.size(); ++i) text += (i == 0 ? "" : ", ") + rules[i];
    return text + "]}";
  }
  static std::string Doc(const std::string& provider, const std::vector<std::string>& categories) {
    std::string text = R"({"plugins": [{"name": "plug", "rules": {"providers": [{"name": ")" + provider +
                       R"(", "categories": [)";
    for (size_t i = 0; i < categories.size(); ++i) text += (i == 0 ? "" : ", ") + categories[i];
    return text + "]}]}}]}";
  }
  // The rules the provider parsed in a layer, in the order it was asked.
  Lines Parsed(uint32_t layer) {
    Lines parsed;
    for (const TestSupport::ProviderCall& call : log_.Calls()) {
      if (call.call == "ParseRuleData" && call.layer == layer) parsed.push_back(call.rule);
    }
    return parsed;
  }
};

// A document's category is put in order once it holds all its rules; the result, the calls and
// the written layer are those of the same rules added one by one.
TEST_F(PolicyLookups, ALoadedCategoryIsInTheOrderOfAddsOneByOne) {
  std::vector<std::string> rules;
  Lines added;
  for (int i = 0; i < 400; ++i) {
    const bool off = i % 37 == 5;
    rules.push_back(Rule("r" + std::to_string(i), Scattered(i), off ? "disabled" : "production"));
    if (off) continue;
    ASSERT_EQ(Add(4, "Z.A", "c", ("r" + std::to_string(i)).c_str(), Scattered(i), 3), 0u);
    added.push_back("r" + std::to_string(i));
  }
  ASSERT_EQ(Set(3, Doc("Z.A", {Category("c", rules, 3)})), 0u);
  EXPECT_EQ(Outline(3), Outline(4));
  EXPECT_EQ(Document(3), Document(4));
  EXPECT_EQ(Parsed(3), added) << "rules are built in the document's order";

  // The lowest priority is r0's, then r23's, r46's: ties as they came.
  const Lines outline = Outline(3);
  ASSERT_GE(outline.size(), 5u);
  EXPECT_EQ(Lines(outline.begin() + 2, outline.begin() + 5), (Lines{"Z.A/c/r0", "Z.A/c/r23", "Z.A/c/r46"}));
  EXPECT_EQ(Set(2, Doc("Z.A", {Category("c", {Rule("same", 1), Rule("other", 0), Rule("same", 2)})})), 33u);
  EXPECT_TRUE(Outline(2).empty());
}

// Categories a merge carries over, and rules of a loaded category, are found by their names.
TEST_F(PolicyLookups, WhatADocumentLoadsOrAMergeKeepsIsFoundByName) {
  ASSERT_EQ(Set(3, Doc("Z.A", {Category("x", {Rule("x1", 0)}), Category("y", {Rule("y1", 0), Rule("y2", 5)}, 2)})),
            0u);
  ASSERT_EQ(Add(3, "Z.B", "z", "z1"), 0u);
  ASSERT_EQ(Set(3, Doc("Z.A", {Category("x", {Rule("x2", 0)}, 4)})), 0u);
  EXPECT_EQ(Outline(3), (Lines{"Z.A", "Z.A/y", "Z.A/y/y1", "Z.A/y/y2", "Z.A/x", "Z.A/x/x2", "Z.B", "Z.B/z",
                               "Z.B/z/z1"}));

  EXPECT_EQ(store_->AddCategory(3, "Z.A", "y", "plug", 0), 33u) << "the kept category";
  EXPECT_EQ(store_->AddCategory(3, "Z.B", "z", "plug", 0), 33u) << "the kept provider's category";
  EXPECT_EQ(Add(3, "Z.A", "y", "y2"), 33u);
  EXPECT_EQ(Add(3, "Z.A", "y", "x2"), 0u) << "a name of another category";
  EXPECT_EQ(Add(3, "Z.A", "x", "x1"), 0u) << "the replaced category's rule went with it";
  EXPECT_EQ(Add(3, "Z.B", "z", "z1"), 33u);
  EXPECT_EQ(store_->RemoveRule(3, "Z.A", "y", "y1"), 0u);
  EXPECT_EQ(store_->RemoveRule(3, "Z.A", "y", "y1"), 3u);
  EXPECT_EQ(store_->RemoveCategory(3, "Z.A", "x"), 0u);
  EXPECT_EQ(store_->RemoveCategory(3, "Z.A", "x"), 3u);
  EXPECT_EQ(Outline(3), (Lines{"Z.A", "Z.A/y", "Z.A/y/x2", "Z.A/y/y2", "Z.B", "Z.B/z", "Z.B/z/z1"}));
}

// Replaces and removes in a long category keep every other rule in place and findable, and a
// rule taken out can come back.
TEST_F(PolicyLookups, ReplacedAndRemovedRulesLeaveTheRestFindable) {
  Lines expected{"Z.A", "Z.A/k"};
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Add(2, "Z.A", "k", ("r" + std::to_string(i)).c_str(), i / 10), 0u);
  }
  JsonValue match(Expr("true"));
  JsonValue data("{}");
  const auto replace = [&](const char* rule, int64_t priority) {
    return store_->ReplaceRule(2, "Z.A", kMatcher, "k", "plug", rule, kProduction, match.get(), data.get(), priority,
                               false);
  };
  ASSERT_EQ(replace("r25", 2), 0u);  // in place
  ASSERT_EQ(replace("r25", 0), 0u);  // after the last rule of priority 0
  ASSERT_EQ(replace("r25", 0), 0u);  // in place again, found under its new entry
  ASSERT_EQ(replace("r3", 9), 0u);   // to the end
  ASSERT_EQ(store_->RemoveRule(2, "Z.A", "k", "r40"), 0u);
  ASSERT_EQ(Add(2, "Z.A", "k", "r40", 4), 0u);  // back, last of priority 4
  for (int i = 0; i < 10; ++i) {
    if (i != 3) expected.push_back("Z.A/k/r" + std::to_string(i));
  }
  expected.push_back("Z.A/k/r25");
  for (int i = 10; i < 60; ++i) {
    if (i != 25 && i != 40) expected.push_back("Z.A/k/r" + std::to_string(i));
    if (i == 49) expected.push_back("Z.A/k/r40");
  }
  expected.push_back("Z.A/k/r3");
  EXPECT_EQ(Outline(2), expected);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(Add(2, "Z.A", "k", ("r" + std::to_string(i)).c_str()), 33u) << i;
  for (int i = 59; i >= 0; i -= 2) EXPECT_EQ(store_->RemoveRule(2, "Z.A", "k", ("r" + std::to_string(i)).c_str()), 0u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(Add(2, "Z.A", "k", ("r" + std::to_string(i)).c_str()), i % 2 == 1 ? 0u : 33u) << i;
  }
}

// Whichever allocation fails, an add or replace answers 22 and leaves the category as it was,
// every rule still found by its name; with enough room both go through.
TEST_F(PolicyLookups, AFailedAllocationLeavesTheCategoryAsItWas) {
  JsonValue match(Expr("true"));
  JsonValue data(R"({"type": "rule"})");
  bool added = false;
  bool replaced = false;
  for (uint64_t skip = 0; !(added && replaced) && skip < 200; ++skip) {
    ASSERT_EQ(store_->ClearLayer(1), 0u);
    for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_EQ(Add(1, "Z.A", "k", name, 1), 0u);
    const Lines before = Outline(1);
    TestSupport::FailPrivateHeap(Z::ZMem::kPolicy, skip);
    const uint32_t add = Add(1, "Z.A", "k", "new", 0);
    Platform::HeapFaults::Reset();
    TestSupport::FailPrivateHeap(Z::ZMem::kPolicy, skip);
    const uint32_t replace = store_->ReplaceRule(1, "Z.A", kMatcher, "k", "plug", "c", kTest, match.get(),
                                                 data.get(), 0, false);
    Platform::HeapFaults::Reset();
    ASSERT_TRUE(add == 0u || add == 22u) << add;
    ASSERT_TRUE(replace == 0u || replace == 22u) << replace;
    added = added || add == 0;
    replaced = replaced || replace == 0;

    Lines expected = before;
    if (add == 0) expected.insert(expected.begin() + 2, "Z.A/k/new");
    if (replace == 0) {
      expected.erase(std::find(expected.begin(), expected.end(), "Z.A/k/c"));
      expected.insert(expected.begin() + (add == 0 ? 3 : 2), "Z.A/k/c");
    }
    EXPECT_EQ(Outline(1), expected) << "skip " << skip;
    for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_EQ(Add(1, "Z.A", "k", name), 33u) << name;
    EXPECT_EQ(Add(1, "Z.A", "k", "new"), add == 0 ? 33u : 0u);
    EXPECT_EQ(store_->RemoveRule(1, "Z.A", "k", "c"), 0u);
  }
  EXPECT_TRUE(added && replaced);
}

// An evaluation finds each matcher once, but every rule is still matched by the matcher it names,
// in list order; more matchers than an evaluation keeps are found rule by rule. A name that
// finds nothing is asked again at each of its rules, as before, and one that names no matcher
// never matches.
TEST_F(PolicyLookups, EveryRuleIsMatchedByItsOwnMatcherHoweverManyThereAre) {
  std::vector<FakeMatcher*> matchers;
  for (int m = 0; m < 6; ++m) matchers.push_back(Matcher("Z.Test.M" + std::to_string(m)));
  const auto matcherOf = [](int rule) -> std::string {
    if (rule % 10 == 1) return "Z.Test.Missing";
    if (rule % 10 == 3) return NotAMatcher::kClassId;
    return "Z.Test.M" + std::to_string(rule % 6);
  };
  JsonValue data(R"({"type": "rule"})");
  Lines expected;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "r" + std::to_string(i);
    const std::string matcher = matcherOf(i);
    const bool holds = i % 4 != 1;
    JsonValue match(R"({"expr": ")" + std::string(holds ? "true" : "false") + R"(", "matcher": ")" + matcher + "\"}");
    ASSERT_EQ(store_->AddRule(0, i < 15 ? "Z.A" : "Z.B", kMatcher, "c", "plug", name.c_str(), kProduction,
                              match.get(), data.get(), i, false, 0),
              0u);
    if (holds && matcher.rfind("Z.Test.M", 0) == 0 && matcher != "Z.Test.Missing") {
      expected.push_back("AddRule 0 " + std::string(i < 15 ? "Z.A" : "Z.B") + " c " + name);
    }
  }
  Keep(NotAMatcher::Make(nullptr));  // came after its rules were stored
  ZTest::LogCapture capture;
  for (int round = 1; round <= 2; ++round) {
    RecordingProcessRules* process = Process();
    ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, false, false), 0u);
    Lines copied;
    for (const std::string& line : process->Trail()) {
      if (line.rfind("AddRule", 0) == 0) copied.push_back(line);
    }
    EXPECT_EQ(copied, expected) << "round " << round;
  }
  int matchedRules = 0;
  for (int m = 0; m < 6; ++m) {
    int own = 0;
    for (int i = 0; i < 30; ++i) own += matcherOf(i) == "Z.Test.M" + std::to_string(m);
    EXPECT_EQ(matchers[m]->matches.load(), 2 * own) << "Z.Test.M" << m;
    EXPECT_EQ(matchers[m]->withoutForm.load(), 0);
    matchedRules += own;
  }
  EXPECT_EQ(matchedRules, 24);
  int missing = 0;
  for (const std::string& line : capture.Messages()) missing += line == "No such object : 'Z.Test.Missing'";
  EXPECT_EQ(missing, 2 * 3) << "three rules, two evaluations";
}

}  // namespace
}  // namespace PolicyTests
