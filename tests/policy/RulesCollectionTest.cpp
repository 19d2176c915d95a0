/*
 * Exercises a three-level tree of process rules: a layer lists providers in insertion order, a
 * provider sorts its categories by priority, and a category holds a collection sorted by rule
 * priority. Calls on a layer walk down by provider, category and rule name, and an add makes the
 * levels it lacks. Results are numbers: 0 for done, 3 for a missing name, 16 for a refused
 * argument or failed copy, 22 for no memory, 33 for a name already there. Shared rules reference
 * the caller's value and own rules hold a copy, which decides what the keep flag spares. The tests
 * flatten each level to strings and read reference counts, so order and ownership are both
 * checked.
 */
#include "policy/RulesCollection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/PrivateHeapFaults.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/Value.h"

namespace {

using Z::Process::CategoryEntry;
using Z::Process::ProviderEntry;
using Z::Process::RuleEntry;
using Z::Process::RulesCollection;
using Z::Process::RulesLayer;

// The largest signed value sorts behind every other priority. A layer reports it for a category it
// lacks, and a category made by ReplaceRule gets it.
constexpr int64_t kNoPriority = std::numeric_limits<int64_t>::max();
// Both modes are non-zero on purpose: an add with mode 0 stores nothing.
constexpr uint32_t kTest = 1;
constexpr uint32_t kProduction = 2;

// Reads a reference count without changing it: Release returns the count left after undoing the
// AddRef. The caller must hold a reference of its own, or the Release would destroy the object.
uint32_t Refs(Z::IInterface* counted) {
  counted->AddRef();
  return counted->Release();
}

// A value to hand to the collection, released with the test.
class HeldValue : public TestSupport::JsonValue {
 public:
  explicit HeldValue(const char* json = "{\"k\": 1}") : JsonValue(json) {}
};

// Lists rules in iteration order as "name:priority", so one comparison checks both the sorting and
// the stored priorities.
std::vector<std::string> Names(const RulesCollection& rules) {
  std::vector<std::string> names;
  // The std::string in the middle makes the sum a string concatenation; a char pointer and a
  // literal cannot be added.
  for (const auto& rule : rules) names.push_back(rule->name.c_str() + std::string(":") + std::to_string(rule->priority));
  return names;
}

// Category names only, in stored order; tests that care about a category's priority read it from
// the entry.
std::vector<std::string> Names(const ProviderEntry& provider) {
  std::vector<std::string> names;
  for (const auto& category : provider.categories) names.emplace_back(category->name.c_str());
  return names;
}

std::vector<std::string> Names(const RulesLayer& layer) {
  std::vector<std::string> names;
  for (const auto& provider : layer) names.emplace_back(provider->classId.c_str());
  return names;
}

// Rules "a" (5), "b" (1), "c" (5) added in that order.
class RulesOrder : public ::testing::Test {
 protected:
  // The insertion order differs from the priority order and two rules tie at 5, so sorting and
  // tie-breaking both show. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    // After the name come mode, value, rule data and priority, then two flags: replace an existing
    // rule of that name, and share the value instead of copying it.
    ASSERT_EQ(rules.Add("a", kProduction, data.get(), nullptr, 5, false, true), 0u);
    ASSERT_EQ(rules.Add("b", kProduction, data.get(), nullptr, 1, false, true), 0u);
    ASSERT_EQ(rules.Add("c", kProduction, data.get(), nullptr, 5, false, true), 0u);
  }

  // Declared before the collection and so destroyed after it: the rules drop their references
  // while the test still holds its own.
  HeldValue data;
  RulesCollection rules;
};

TEST_F(RulesOrder, EqualPrioritiesStayInInsertionOrder) {
  // Priority 1 moves "b" to the front although it came second; "a" and "c" tie at 5 and stay in
  // the order they were added.
  EXPECT_EQ(Names(rules), (std::vector<std::string>{"b:1", "a:5", "c:5"}));
}

TEST_F(RulesOrder, AReplacementTakesTheOldPlaceOrItsPriorityPlace) {
  struct Case {
    int64_t priority;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {5, {"b:1", "a:5", "c:5"}},  // same priority: the same place, even with "c" equal
      {0, {"a:0", "b:1", "c:5"}},
      {1, {"b:1", "a:1", "c:5"}},  // after the rule it now equals
      {6, {"b:1", "c:5", "a:6"}},
  };
  for (const Case& test : cases) {
    // Each case starts from a new collection, since an earlier replacement would have changed the
    // order the next case relies on.
    RulesCollection fresh;
    fresh.Add("a", kProduction, data.get(), nullptr, 5, false, true);
    fresh.Add("b", kProduction, data.get(), nullptr, 1, false, true);
    fresh.Add("c", kProduction, data.get(), nullptr, 5, false, true);
    HeldValue other("{\"new\": true}");
    EXPECT_EQ(fresh.Replace("a", kTest, other.get(), nullptr, test.priority, false, true), 0u);
    EXPECT_EQ(Names(fresh), test.order) << "priority " << test.priority;
    // The new mode and value must arrive in every case, including priority 5, where the order
    // alone would not show that anything was replaced.
    EXPECT_EQ(fresh.Find("a")->mode, kTest);
    EXPECT_EQ(fresh.Find("a")->data, other.get());
  }
}

TEST_F(RulesOrder, ADuplicateIsRefusedOrReplacedAsAsked) {
  HeldValue other;
  // Refused without the replace flag, and before anything changes: priority 0 would have moved "a"
  // to the front, and the checks below find its old place, mode and value.
  EXPECT_EQ(rules.Add("a", kTest, other.get(), nullptr, 0, false, true), 33u);
  EXPECT_EQ(Names(rules), (std::vector<std::string>{"b:1", "a:5", "c:5"}));
  EXPECT_EQ(rules.Find("a")->mode, kProduction);
  EXPECT_EQ(rules.Find("a")->data, data.get());

  // With the flag set the same call replaces the rule, and its new priority 0 puts it ahead of "b"
  // at 1.
  EXPECT_EQ(rules.Add("a", kTest, other.get(), nullptr, 0, true, true), 0u);
  EXPECT_EQ(Names(rules), (std::vector<std::string>{"a:0", "b:1", "c:5"}));
  EXPECT_EQ(rules.Find("a")->mode, kTest);
}

TEST_F(RulesOrder, ModeZeroIsNeverAddedButAReplacementKeepsIt) {
  // The result is 0 although nothing is stored, so success from an add does not prove that the
  // rule exists.
  EXPECT_EQ(rules.Add("d", 0, data.get(), nullptr, 1, false, true), 0u);
  EXPECT_EQ(rules.Find("d"), nullptr);
  // Even over an existing rule with replace set, an add of mode 0 does nothing.
  EXPECT_EQ(rules.Add("a", 0, data.get(), nullptr, 9, true, true), 0u);
  EXPECT_EQ(rules.Find("a")->mode, kProduction);

  // Replace differs from Add here: the existing entry takes mode 0 and stays in the collection,
  // where Find still returns it.
  EXPECT_EQ(rules.Replace("a", 0, data.get(), nullptr, 5, false, true), 0u);
  ASSERT_NE(rules.Find("a"), nullptr);
  EXPECT_EQ(rules.Find("a")->mode, 0u);
  // The flag after the priority lets Replace add a missing rule, but such an add follows the rule
  // for mode 0 and stores nothing, again with result 0.
  EXPECT_EQ(rules.Replace("e", 0, data.get(), nullptr, 5, true, true), 0u);
  EXPECT_EQ(rules.Find("e"), nullptr);
}

TEST_F(RulesOrder, ReplacingAMissingRuleAddsItOnlyWhenAsked) {
  // Without permission to add, a missing name gives 3 and the count stays at three. With it, "x"
  // at priority 3 lands between "b" at 1 and "a" at 5.
  EXPECT_EQ(rules.Replace("x", kTest, data.get(), nullptr, 3, false, true), 3u);
  EXPECT_EQ(rules.Count(), 3u);
  EXPECT_EQ(rules.Replace("x", kTest, data.get(), nullptr, 3, true, true), 0u);
  EXPECT_EQ(Names(rules), (std::vector<std::string>{"b:1", "x:3", "a:5", "c:5"}));
}

TEST(RulesCollection, SharedRulesHoldTheCallersValueOwnRulesACopy) {
  HeldValue data("{\"list\": [1, 2, {\"x\": \"y\"}]}");
  auto* ruleData = TestSupport::RecordedRuleData::Make(nullptr);
  // Counts are compared with these starting values, so the test does not depend on how many
  // references a new object begins with.
  const uint32_t dataRefs = Refs(data.get());
  const uint32_t ruleDataRefs = Refs(ruleData);
  {
    // The inner scope destroys the collection before the last count is read, which shows that its
    // destructor releases what it held.
    RulesCollection rules;
    ASSERT_EQ(rules.Add("shared", kProduction, data.get(), ruleData, 1, false, true), 0u);
    ASSERT_EQ(rules.Add("own", kProduction, data.get(), ruleData, 1, false, false), 0u);
    // A shared rule may have neither value nor rule data; an own rule without a value is refused,
    // because there is nothing to copy.
    ASSERT_EQ(rules.Add("empty", kProduction, nullptr, nullptr, 1, false, true), 0u);

    EXPECT_EQ(rules.Find("shared")->data, data.get());
    EXPECT_TRUE(rules.Find("shared")->shared);
    const RuleEntry* own = rules.Find("own");
    EXPECT_NE(own->data, data.get());
    EXPECT_FALSE(own->shared);
    // Equal in content but a different object, as the pointer check above shows: this is a deep
    // copy, not a second reference.
    EXPECT_TRUE(Z::Value::Equal(own->data, data.get()));
    EXPECT_EQ(own->ruleData, ruleData);
    EXPECT_EQ(rules.Find("empty")->data, nullptr);
    EXPECT_EQ(rules.Find("empty")->ruleData, nullptr);
    // Only the "shared" rule references the caller's value, hence one more. The rule data is not
    // copied for either kind, so both rules reference it and its count rises by two.
    EXPECT_EQ(Refs(data.get()), dataRefs + 1);
    EXPECT_EQ(Refs(ruleData), ruleDataRefs + 2);

    // The own copy is independent of the caller's value.
    data.get()->Member("list")->SetNull();
    EXPECT_TRUE(own->data->Member("list")->IsArray());

    // A replacement releases what the old entry held.
    ASSERT_EQ(rules.Replace("shared", kTest, nullptr, nullptr, 1, false, true), 0u);
    // The replacement holds neither object, so the value is back at its starting count and the
    // rule data keeps just the reference of "own".
    EXPECT_EQ(Refs(data.get()), dataRefs);
    EXPECT_EQ(Refs(ruleData), ruleDataRefs + 1);
  }
  EXPECT_EQ(Refs(ruleData), ruleDataRefs);
  ruleData->Release();
}

TEST(RulesCollection, AnOwnRuleWhoseCopyFailsIsNotStored) {
  RulesCollection rules;
  // The same null value was accepted for a shared rule; here the copy fails, and the entry must
  // not stay behind without a value.
  EXPECT_EQ(rules.Add("own", kProduction, nullptr, nullptr, 1, false, false), 16u);
  EXPECT_TRUE(rules.Empty());
  // The shared invalid value is not null, yet it cannot become an own rule's copy either, so it
  // gives the same result.
  EXPECT_EQ(rules.Add("own", kProduction, Z::Value::SharedInvalid(), nullptr, 1, false, false), 16u);
  EXPECT_TRUE(rules.Empty());
}

TEST(RulesCollection, RemovingWithKeepSparesOwnRules) {
  HeldValue data;
  RulesCollection rules;
  rules.Add("shared", kProduction, data.get(), nullptr, 1, false, true);
  rules.Add("own", kProduction, data.get(), nullptr, 2, false, false);
  // The second argument is keep. An own rule is spared and the call still returns 0, so a caller
  // cannot take 0 to mean that the rule is gone.
  EXPECT_EQ(rules.Remove("own", true), 0u);
  EXPECT_NE(rules.Find("own"), nullptr);
  EXPECT_EQ(rules.Remove("shared", true), 0u);
  EXPECT_EQ(rules.Find("shared"), nullptr);
  EXPECT_EQ(rules.Remove("own", false), 0u);
  EXPECT_TRUE(rules.Empty());
  // The rule went with the call before, so a second removal finds no such name.
  EXPECT_EQ(rules.Remove("own", false), 3u);
}

TEST(RulesCollection, NullNamesAreRefused) {
  HeldValue data;
  RulesCollection rules;
  RulesLayer layer;
  EXPECT_EQ(rules.Add(nullptr, kProduction, data.get(), nullptr, 1, false, true), 16u);
  EXPECT_EQ(rules.Replace(nullptr, kProduction, data.get(), nullptr, 1, true, true), 16u);
  EXPECT_EQ(layer.AppendProvider(nullptr), 16u);
  // The category name is the null one. It must be refused before provider "p" is made, or the
  // layer would not be empty below.
  EXPECT_EQ(layer.AddRule("p", nullptr, "plug", "r", kProduction, data.get(), nullptr, 1, false, true, 0), 16u);
  EXPECT_TRUE(layer.Empty());
}

TEST(RulesLayer, ProvidersKeepInsertionOrderAndCategoriesTheirPriorities) {
  RulesLayer layer;
  EXPECT_EQ(layer.AppendProvider("Z.B"), 0u);
  EXPECT_EQ(layer.AppendProvider("Z.A"), 0u);
  EXPECT_EQ(layer.AppendProvider("Z.B"), 33u);
  EXPECT_EQ(Names(layer), (std::vector<std::string>{"Z.B", "Z.A"}));

  ProviderEntry* provider = layer.FindProvider("Z.A");
  // Priorities are signed and sort ascending: -1 comes first, the two at 3 keep their insertion
  // order, and the largest value comes last.
  EXPECT_EQ(provider->AddCategory("late", "p1", kNoPriority), 0u);
  EXPECT_EQ(provider->AddCategory("first", "p1", 3), 0u);
  EXPECT_EQ(provider->AddCategory("second", "p2", 3), 0u);
  EXPECT_EQ(provider->AddCategory("early", "p2", -1), 0u);
  CategoryEntry* existing = nullptr;
  // A duplicate is refused, but the optional last argument still receives the entry already there.
  // The plug-in name and priority 0 passed here are dropped, so "first" keeps its place at 3.
  EXPECT_EQ(provider->AddCategory("first", "other plug-in", 0, &existing), 33u);
  EXPECT_EQ(existing, provider->FindCategory("first"));
  EXPECT_EQ(Names(*provider), (std::vector<std::string>{"early", "first", "second", "late"}));
}

TEST(RulesLayer, AddingThroughTheTreeMakesWhatIsMissing) {
  HeldValue data;
  RulesLayer layer;
  // Mode 0 is decided before the tree is touched; otherwise an add that stores nothing would leave
  // an empty provider and category behind.
  EXPECT_EQ(layer.AddRule("Z.P", "cat", "plug", "r1", 0, data.get(), nullptr, 1, false, true, 7), 0u);
  EXPECT_TRUE(layer.Empty()) << "mode 0 makes neither provider nor category";

  EXPECT_EQ(layer.AddRule("Z.P", "cat", "plug", "r1", kTest, data.get(), nullptr, 1, false, true, 7), 0u);
  // An existing category keeps its own plug-in name and priority.
  EXPECT_EQ(layer.AddRule("Z.P", "cat", "other", "r2", kTest, data.get(), nullptr, 2, false, true, 1), 0u);
  const CategoryEntry* category = layer.FindProvider("Z.P")->FindCategory("cat");
  EXPECT_STREQ(category->plugin.c_str(), "plug");
  EXPECT_EQ(category->priority, 7);
  EXPECT_EQ(Names(category->rules), (std::vector<std::string>{"r1:1", "r2:2"}));
  // The rule name is already taken in this category and replace is not set, so the count below
  // stays at two.
  EXPECT_EQ(layer.AddRule("Z.P", "cat", "plug", "r1", kTest, data.get(), nullptr, 1, false, true, 7), 33u);
  EXPECT_EQ(layer.CountRules(), 2u);
  EXPECT_EQ(layer.CategoryPriority("Z.P", "cat"), 7);
  // A missing category is reported as the lowest rank, not as an error, so a category that really
  // has this priority looks the same to the caller.
  EXPECT_EQ(layer.CategoryPriority("Z.P", "none"), kNoPriority);
}

TEST(RulesLayer, ReplacingUnderAMissingCategoryAddsItLast) {
  HeldValue data;
  RulesLayer layer;
  layer.AddRule("Z.P", "ranked", "plug", "r1", kTest, data.get(), nullptr, 1, false, true, 100);
  // Neither a missing category nor a missing provider is made while adding is not allowed; the
  // list of names afterwards shows no trace of "Z.Q".
  EXPECT_EQ(layer.ReplaceRule("Z.P", "new", "plug", "r2", kTest, data.get(), nullptr, 1, false, true), 3u);
  EXPECT_EQ(layer.ReplaceRule("Z.Q", "new", "plug", "r2", kTest, data.get(), nullptr, 1, false, true), 3u);
  EXPECT_EQ(Names(layer), (std::vector<std::string>{"Z.P"}));

  // ReplaceRule takes no category priority, so the category it makes gets the largest one and
  // sorts behind "ranked" at 100.
  EXPECT_EQ(layer.ReplaceRule("Z.P", "new", "plug", "r2", kTest, data.get(), nullptr, 1, true, true), 0u);
  const ProviderEntry* provider = layer.FindProvider("Z.P");
  EXPECT_EQ(Names(*provider), (std::vector<std::string>{"ranked", "new"}));
  EXPECT_EQ(provider->FindCategory("new")->priority, kNoPriority);

  // An existing rule is replaced in its category.
  EXPECT_EQ(layer.ReplaceRule("Z.P", "ranked", "plug", "r1", kProduction, data.get(), nullptr, 1, false, true), 0u);
  EXPECT_EQ(provider->FindCategory("ranked")->rules.Find("r1")->mode, kProduction);
}

TEST(RulesLayer, RemovingARuleLeavesItsCategoryAndProvider) {
  HeldValue data;
  RulesLayer layer;
  layer.AddRule("Z.P", "cat", "plug", "own", kTest, data.get(), nullptr, 1, false, false, 0);
  layer.AddRule("Z.P", "cat", "plug", "shared", kTest, data.get(), nullptr, 1, false, true, 0);
  // Keep passes down through the layer: the own rule stays, the result is 0 and the count is still
  // two.
  EXPECT_EQ(layer.RemoveRule("Z.P", "cat", "own", true), 0u);
  EXPECT_EQ(layer.CountRules(), 2u);
  EXPECT_EQ(layer.RemoveRule("Z.P", "cat", "shared", true), 0u);
  EXPECT_EQ(layer.RemoveRule("Z.P", "cat", "own", false), 0u);
  EXPECT_EQ(layer.CountRules(), 0u);
  ASSERT_NE(layer.FindProvider("Z.P"), nullptr);
  // Removing the last rule does not prune the tree, unlike clearing with keep, which drops
  // categories and providers left empty.
  EXPECT_NE(layer.FindProvider("Z.P")->FindCategory("cat"), nullptr);
  // A missing rule, a missing category and a missing provider all give 3, so the caller cannot
  // tell from the result which level was absent.
  EXPECT_EQ(layer.RemoveRule("Z.P", "cat", "own", false), 3u);
  EXPECT_EQ(layer.RemoveRule("Z.P", "none", "own", false), 3u);
  EXPECT_EQ(layer.RemoveRule("Z.Q", "cat", "own", false), 3u);
}

// A look-up compares the ends and lengths of names first: names alike there, and ends equal
// with lengths 256 apart, are still told apart.
TEST(RulesCollection, NamesAlikeAtTheirEndsAreToldApart) {
  HeldValue data;
  RulesCollection rules;
  // 256 + 8 = 264 characters, ending like the plain "abcdefgh" of 8. A length cut to one byte
  // would be 8 for both, since 264 - 256 = 8, and the two would look alike.
  const std::string longer = std::string(256, 'z') + "abcdefgh";
  const std::vector<std::string> names{"allow.svchost.exe", "block.svchost.exe", "abcdefgh", longer, "h", "gh"};
  for (const std::string& name : names) {
    // Add searches for a duplicate first, so a false match between two of these names would
    // already show here as 33.
    ASSERT_EQ(rules.Add(name.c_str(), kProduction, data.get(), nullptr, 0, false, true), 0u) << name;
  }
  for (const std::string& name : names) {
    const RuleEntry* found = rules.Find(name.c_str());
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name.c_str(), name);
    EXPECT_EQ(rules.Add(name.c_str(), kProduction, data.get(), nullptr, 0, false, true), 33u) << name;
  }
  // Near misses of stored names: one character short at the end or the start, one too many at the
  // front, and the empty name.
  for (const char* absent : {"allow.svchost.ex", "xallow.svchost.exe", "", "bcdefgh", "zabcdefgh"}) {
    EXPECT_EQ(rules.Find(absent), nullptr) << absent;
  }
  // The name differs from "allow.svchost.exe" only at its start, so removing by a loose match
  // could take the wrong rule.
  EXPECT_EQ(rules.Remove("block.svchost.exe", false), 0u);
  EXPECT_EQ(rules.Find("block.svchost.exe"), nullptr);
  EXPECT_NE(rules.Find("allow.svchost.exe"), nullptr);
  EXPECT_EQ(rules.Count(), names.size() - 1);
}

// A layer tries the provider and category of its last rule first; no removal or merge may leave
// it pointing at an entry that went, or that another layer now holds.
TEST(RulesLayer, ARuleGoesToItsOwnCategoryAfterRemovalsAndMerges) {
  HeldValue data;
  // Fixes all arguments but the names; priorities are 0 and the value is shared, so rules list in
  // the order they were added.
  const auto add = [&](RulesLayer& into, const char* provider, const char* category, const char* rule) {
    return into.AddRule(provider, category, "plug", rule, kProduction, data.get(), nullptr, 0, false, true, 0);
  };
  using Strings = std::vector<std::string>;
  RulesLayer layer;
  ASSERT_EQ(add(layer, "Z.P", "c", "r1"), 0u);
  ProviderEntry* provider = layer.FindProvider("Z.P");
  // The category removed is the one the last add used. The next add must make a new one, and
  // finding only "r2" in it proves that "r1" did not survive.
  provider->RemoveCategory(provider->FindCategory("c"));
  ASSERT_EQ(add(layer, "Z.P", "c", "r2"), 0u);
  EXPECT_EQ(Names(layer.FindProvider("Z.P")->FindCategory("c")->rules), Strings{"r2:0"});
  // The same check for the other ways an entry can go: clearing the categories, removing the
  // provider and clearing the whole layer. Providers are looked up anew each time, because earlier
  // pointers may be dead.
  layer.FindProvider("Z.P")->ClearCategories(false);
  ASSERT_EQ(add(layer, "Z.P", "c", "r3"), 0u);
  layer.RemoveProvider(layer.FindProvider("Z.P"));
  ASSERT_EQ(add(layer, "Z.P", "c", "r4"), 0u);
  layer.Clear(false);
  ASSERT_EQ(add(layer, "Z.P", "c", "r5"), 0u);
  ASSERT_EQ(add(layer, "Z.Q", "q", "q1"), 0u);
  EXPECT_EQ(layer.CountRules(), 2u);

  // Z.P's category c moves into the fresh layer's Z.P, Z.Q moves whole; the old layer keeps an
  // empty Z.P.
  RulesLayer fresh;
  ASSERT_EQ(add(fresh, "Z.P", "other", "o1"), 0u);
  ASSERT_EQ(fresh.MergeFrom(layer), 0u);
  // The old layer's last add went to Z.Q, which now belongs to the fresh layer. A stale shortcut
  // would put "q2" there; instead a new Z.Q is made behind the remaining Z.P.
  ASSERT_EQ(add(layer, "Z.Q", "q", "q2"), 0u);
  ASSERT_EQ(add(layer, "Z.P", "c", "r6"), 0u);
  EXPECT_EQ(Names(layer), (Strings{"Z.P", "Z.Q"}));
  EXPECT_EQ(Names(layer.FindProvider("Z.P")->FindCategory("c")->rules), Strings{"r6:0"});
  EXPECT_EQ(Names(fresh.FindProvider("Z.Q")->FindCategory("q")->rules), Strings{"q1:0"});
  EXPECT_EQ(Names(fresh.FindProvider("Z.P")->FindCategory("c")->rules), Strings{"r5:0"});
  // The category that moved takes further rules in its new layer, so "r7" joins "r5" instead of
  // starting a second "c".
  ASSERT_EQ(add(fresh, "Z.P", "c", "r7"), 0u);
  EXPECT_EQ(Names(fresh.FindProvider("Z.P")->FindCategory("c")->rules), (Strings{"r5:0", "r7:0"}));
}

// Z.A: "mixed" {shared s1, own o1, shared s2, own o2}, "policy" {shared s3}, an empty "empty";
// Z.B: "policy" {shared s4}.
class LayerClearing : public ::testing::Test {
 protected:
  // Own and shared rules alternate in "mixed", so clearing has to remove entries from between ones
  // that stay.
  void SetUp() override {
    Add("Z.A", "mixed", "s1", true);
    Add("Z.A", "mixed", "o1", false);
    Add("Z.A", "mixed", "s2", true);
    Add("Z.A", "mixed", "o2", false);
    Add("Z.A", "policy", "s3", true);
    layer.FindProvider("Z.A")->AddCategory("empty", "plug", 0);
    Add("Z.B", "policy", "s4", true);
  }
  // Returns void because ASSERT macros need it. A failure ends only this helper, and SetUp goes on
  // to its next call.
  void Add(const char* provider, const char* category, const char* rule, bool shared) {
    ASSERT_EQ(layer.AddRule(provider, category, "plug", rule, kProduction, data.get(), nullptr, 1, false, shared, 0),
              0u);
  }

  HeldValue data;
  RulesLayer layer;
};

TEST_F(LayerClearing, KeepDropsPolicyRulesAndWhatTheyLeaveEmpty) {
  // Must exist before Clear runs, so that the messages written during the call are captured.
  ZTest::LogCapture log;
  EXPECT_EQ(layer.Clear(true), 0u);
  // Z.B held a single shared rule: the rule goes, then its empty category, then the empty
  // provider. In Z.A, "policy" goes the same way and "empty" goes without ever having had a rule.
  EXPECT_EQ(Names(layer), (std::vector<std::string>{"Z.A"}));
  const ProviderEntry* provider = layer.FindProvider("Z.A");
  EXPECT_EQ(Names(*provider), (std::vector<std::string>{"mixed"}));
  EXPECT_EQ(Names(provider->FindCategory("mixed")->rules), (std::vector<std::string>{"o1:1", "o2:1"}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Kept rule o1", "Kept rule o2"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{"Z.Process.RulesCollection", "Z.Process.RulesCollection"}));
}

TEST_F(LayerClearing, WithoutKeepTheLayerEndsEmpty) {
  ZTest::LogCapture log;
  EXPECT_EQ(layer.Clear(false), 0u);
  EXPECT_TRUE(layer.Empty());
  EXPECT_TRUE(log.Messages().empty());
  // One reference is left, the test's own. The own rules do not count here because they held
  // copies.
  EXPECT_EQ(Refs(data.get()), 1u) << "every shared rule let go of the value";
}

TEST_F(LayerClearing, ClearingOneProviderOrCollection) {
  ProviderEntry* provider = layer.FindProvider("Z.A");
  // Clearing one collection works on its rules alone; the neighbouring categories are untouched
  // until the next call.
  provider->FindCategory("mixed")->rules.Clear(true);
  EXPECT_EQ(Names(provider->FindCategory("mixed")->rules), (std::vector<std::string>{"o1:1", "o2:1"}));
  // Drops "policy" with its shared rule and the empty category, while "mixed" stays for its two
  // own rules.
  EXPECT_EQ(provider->ClearCategories(true), 0u);
  EXPECT_EQ(Names(*provider), (std::vector<std::string>{"mixed"}));
  EXPECT_EQ(provider->ClearCategories(false), 0u);
  EXPECT_TRUE(provider->categories.empty());
  EXPECT_EQ(Names(layer), (std::vector<std::string>{"Z.A", "Z.B"})) << "the provider entry stays";
}

// Allocations on the POLICY heap fail until Heal.
class PolicyHeapFaults : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early; faults left switched on would make later tests
  // fail.
  void TearDown() override { Platform::HeapFaults::Reset(); }
  static void FailPolicyHeap() { TestSupport::FailPrivateHeap(Z::ZMem::kPolicy); }
};

TEST_F(PolicyHeapFaults, AFailedStepLeavesTheTreeAsItWas) {
  HeldValue data;
  HeldValue other;
  RulesLayer layer;
  ASSERT_EQ(layer.AddRule("Z.P", "cat", "plug", "r1", kProduction, data.get(), nullptr, 1, false, true, 0), 0u);
  const uint32_t otherRefs = Refs(other.get());

  FailPolicyHeap();
  EXPECT_EQ(layer.AddRule("Z.P", "cat", "plug", "r2", kTest, other.get(), nullptr, 1, false, true, 0), 22u);
  // On failure the old rule must still be whole, so nothing of "r1" may be given up before the
  // memory for its replacement is there.
  EXPECT_EQ(layer.ReplaceRule("Z.P", "cat", "plug", "r1", kTest, other.get(), nullptr, 9, false, true), 22u);
  // A new provider also needs a category and a rule. Failing must leave no half-built branch,
  // which is why only "Z.P" is listed below.
  EXPECT_EQ(layer.AddRule("Z.Q", "cat", "plug", "r1", kTest, other.get(), nullptr, 1, false, true, 0), 22u);
  EXPECT_EQ(layer.FindProvider("Z.P")->AddCategory("more", "plug", 0), 22u);
  Platform::HeapFaults::Reset();

  EXPECT_EQ(Names(layer), (std::vector<std::string>{"Z.P"}));
  const RuleEntry* kept = layer.FindProvider("Z.P")->FindCategory("cat")->rules.Find("r1");
  EXPECT_EQ(kept->mode, kProduction);
  EXPECT_EQ(kept->data, data.get());
  EXPECT_EQ(layer.CountRules(), 1u);
  EXPECT_EQ(Refs(other.get()), otherRefs) << "nothing kept a reference it took";
}

// The merge must move all or nothing: a layer half taken over would lose rules of both.
TEST_F(PolicyHeapFaults, AMergeWithoutRoomLeavesBothLayersAsTheyWere) {
  HeldValue data;
  RulesLayer previous;
  RulesLayer fresh;
  // Both layers have category "x" under "Z.P", with different rules and priorities; "y" and "Z.Q"
  // exist only in the previous layer.
  ASSERT_EQ(previous.AddRule("Z.P", "x", "plug", "old", kProduction, data.get(), nullptr, 0, false, true, 1), 0u);
  ASSERT_EQ(previous.AddRule("Z.P", "y", "plug", "kept", kProduction, data.get(), nullptr, 0, false, true, 2), 0u);
  ASSERT_EQ(previous.AddRule("Z.Q", "z", "plug", "other", kProduction, data.get(), nullptr, 0, false, true, 0), 0u);
  ASSERT_EQ(fresh.AddRule("Z.P", "x", "plug", "new", kProduction, data.get(), nullptr, 0, false, true, 3), 0u);

  FailPolicyHeap();
  EXPECT_EQ(fresh.MergeFrom(previous), 22u);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(Names(previous), (std::vector<std::string>{"Z.P", "Z.Q"}));
  EXPECT_EQ(Names(*previous.FindProvider("Z.P")), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Names(fresh), (std::vector<std::string>{"Z.P"}));
  EXPECT_EQ(Names(*fresh.FindProvider("Z.P")), (std::vector<std::string>{"x"}));

  // The same merge succeeds once memory is back, so the failed try did no harm. "y" at priority 2
  // goes before "x" at 3, and "Z.Q" moves over whole.
  EXPECT_EQ(fresh.MergeFrom(previous), 0u);
  EXPECT_EQ(Names(fresh), (std::vector<std::string>{"Z.P", "Z.Q"}));
  EXPECT_EQ(Names(*fresh.FindProvider("Z.P")), (std::vector<std::string>{"y", "x"})) << "y joins by its priority";
  // Rules of a category that both layers have are not mixed: the fresh layer keeps just "new".
  EXPECT_EQ(Names(fresh.FindProvider("Z.P")->FindCategory("x")->rules), (std::vector<std::string>{"new:0"}));
  EXPECT_EQ(Names(previous), (std::vector<std::string>{"Z.P"})) << "what the fresh layer named stays behind";
  // The one rule left behind is "old", in the category "x" that did not move.
  EXPECT_EQ(previous.CountRules(), 1u);
}

}  // namespace
