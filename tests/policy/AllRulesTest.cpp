/*
 * Drives one policy store through edits, evaluations, applications and dumps, and checks status
 * numbers, text outlines and recorded calls. Rules sit under a layer, a provider and a category; a
 * matcher compiles and matches their expressions, and a provider parses their data. Fake matchers
 * and providers, registered with the object manager, count or log what the store asks of them,
 * while a recording process keeps the rules copied to it. The application tests add three service
 * doubles that share one journal, so the order between services can be compared as a list of
 * lines. Those services have to be registered before the store is started, which is why their
 * fixture starts it again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/IDebugManager.h"
#include "paths/IShortNames.h"
#include "policy/AllRules.h"
#include "process/IInternalManager.h"
#include "tests/policy/PolicyStoreFixture.h"
#include "tests/support/QuietPlugin.h"

namespace PolicyTests {
namespace {

using TestSupport::CopiedRule;
using TestSupport::RecordedRuleData;

// ---- Services the store reaches at start and in ApplyRules, writing into one journal ---------

struct Journal {
  // Appends under the lock, so that lines added from several threads stay whole and keep one
  // order.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  // Returns a copy taken under the lock; the caller can walk it while further lines are added.
  Lines Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  Lines lines;
};

// The journal pointer is not owned and is used without a null check, so a test must set it before
// the store can reach this object.
class JournalDebug final : public TestSupport::QuietPlugin<JournalDebug, Z::Debug::IManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.Debug";
  Journal* journal = nullptr;
  // Keeps the last interface pointer passed in, so a test can check that the store announced
  // itself and not some other object.
  Z::Policy::IAllRules* seen = nullptr;
  uint32_t NotifyApplyRules(Z::Policy::IAllRules* rules) override {
    seen = rules;
    journal->Add("debug");
    // A status other than 0 on purpose: the application test still expects ApplyRules to answer 0,
    // so this answer must neither end the run nor become its result.
    return 7;
  }
  uint32_t OnProcessRecord(Z::IObject*) override { return 0; }
  uint32_t OnProcessWritten(Z::IObject*) override { return 0; }
};

class JournalShortNames final : public TestSupport::QuietPlugin<JournalShortNames, Z::Paths::IShortNames> {
 public:
  static constexpr const char* kClassId = "Z.Test.ShortNames";
  Journal* journal = nullptr;
  uint32_t AddName(const Z::WChar*) override { return 0; }
  uint32_t SetShortName(const Z::WChar*, const Z::WChar*) override { return 0; }
  uint32_t AddPath(const Z::WChar*) override { return 0; }
  uint32_t AddPathA(const char*) override { return 0; }
  // Logs the flag as a word. The resulting "short names true" is also the line at which
  // PolicyApplication::Events inserts the provider calls, so a change to this text has to be made
  // there too.
  uint32_t WriteToRegistry(bool inMemoryOnly) override {
    journal->Add(std::string("short names ") + (inMemoryOnly ? "true" : "false"));
    // As with the debug manager's 7, this status must not show in what ApplyRules answers.
    return 18;
  }
};

// The process manager's walk, evaluating one process with the locked form, as the real one does.
class JournalProcesses final : public TestSupport::QuietPlugin<JournalProcesses, Z::Process::IInternalManager> {
 public:
  static constexpr const char* kClassId = "Z.Test.Processes";
  Journal* journal = nullptr;
  Z::Policy::IAllRules* store = nullptr;
  Z::IObject* process = nullptr;
  // Starts at a value no test expects from an evaluation, so a walk that never called the store
  // differs from one that was answered 0 or 17.
  uint32_t evaluated = 99;
  uint32_t AddProcess(Z::IObject*, bool, int64_t) override { return 0; }
  uint32_t RemoveProcess(const char*) override { return 0; }
  uint32_t ResolveParentPuid(Z::IObject*) override { return 0; }
  // Writes the three flags as digits in parameter order: apply true, passOn false and locked false
  // give "processes 100".
  uint32_t ForEachProcessLocked(bool apply, bool passOn, bool locked) override {
    journal->Add("processes " + std::to_string(apply) + std::to_string(passOn) + std::to_string(locked));
    // Calls back into the store from within the store's own ApplyRules, on the same thread. The
    // status is kept aside and not returned, so the walk answers 0 even when the evaluation is
    // refused.
    if (store != nullptr) evaluated = store->EvaluateProcess(true, process, nullptr, apply, passOn);
    return 0;
  }
  uint32_t EvaluateAncestry(bool, Z::IObject*, uint32_t, int64_t, bool, bool) override { return 0; }
  uint32_t RemoveCustomDataOfOwner(const char*) override { return 0; }
  uint32_t GetTreeByPuid(const char*, Z::Props::Tree**) override { return 0; }
};

// A registered object without the interfaces the store asks for. It stands in for a provider, a
// matcher and a process, and tells "present but of the wrong kind" from "absent".
class NotAComponent final : public TestSupport::QuietPlugin<NotAComponent> {
 public:
  static constexpr const char* kClassId = "Z.Test.Nothing";
};

// ---- Order -------------------------------------------------------------------------------------

class PolicyStoreOrder : public PolicyStore {
 protected:
  // The provider has to be registered before the first rule is added: a new provider entry is
  // refused with 16 when its class id names no object.
  PolicyStoreOrder() {
    Matcher();
    Provider("Z.A");
  }
};

// Rules and categories follow the same scheme: lowest priority first, and a newcomer goes behind
// those of equal priority. So "early", added after "late" with the same 7, stays behind it in
// spite of its name.
TEST_F(PolicyStoreOrder, RulesAndCategoriesGoByPriorityWithTiesInArrivalOrder) {
  ASSERT_EQ(Add(3, "Z.A", "c", "first5", 5), 0u);
  ASSERT_EQ(Add(3, "Z.A", "c", "one", 1), 0u);
  ASSERT_EQ(Add(3, "Z.A", "c", "second5", 5), 0u);
  ASSERT_EQ(store_->AddCategory(3, "Z.A", "late", "plug", 7), 0u);
  // Without a priority a category takes the largest 64-bit value, so it ends up last although
  // "early" and "low" are added after it.
  ASSERT_EQ(store_->AddCategory(3, "Z.A", "unranked", "plug", kNoPriority), 0u);
  ASSERT_EQ(store_->AddCategory(3, "Z.A", "early", "plug", 7), 0u);
  ASSERT_EQ(store_->AddCategory(3, "Z.A", "low", "plug", -3), 0u);
  EXPECT_EQ(Outline(3), (Lines{"Z.A", "Z.A/low", "Z.A/c", "Z.A/c/one", "Z.A/c/first5", "Z.A/c/second5", "Z.A/late",
                               "Z.A/early", "Z.A/unranked"}));
}

// The order number comes from the provider object, not from the AddProvider call. Entries arriving
// as 30, 10, 20, 10 end as 10, 10, 20, 30, with the two tens in the order they were added.
TEST_F(PolicyStoreOrder, ProvidersGoByTheirOrderWithTiesInArrivalOrder) {
  Provider("Z.Thirty", 30);
  Provider("Z.TenFirst", 10);
  Provider("Z.Twenty", 20);
  Provider("Z.TenSecond", 10);
  for (const char* name : {"Z.Thirty", "Z.TenFirst", "Z.Twenty", "Z.TenSecond"}) {
    ASSERT_EQ(store_->AddProvider(0, name), 0u) << name;
  }
  EXPECT_EQ(Outline(0), (Lines{"Z.TenFirst", "Z.TenSecond", "Z.Twenty", "Z.Thirty"}));
}

TEST_F(PolicyStoreOrder, ADisabledRuleStoresNothingNotEvenItsProviderOrCategory) {
  // Drops whatever the setup logged, so that an empty log afterwards speaks for the one Add below.
  log_.Clear();
  // The answer is 0 although nothing is stored; a caller cannot tell a skipped rule from a stored
  // one by the status.
  EXPECT_EQ(Add(1, "Z.A", "c", "off", 0, 0, "true", kDisabled), 0u);
  EXPECT_TRUE(Outline(1).empty());
  EXPECT_TRUE(log_.Calls().empty()) << "neither GetOrder nor ParseRuleData";
}

TEST_F(PolicyStoreOrder, ReplacingMovesARuleOnlyWhenItsPriorityChanges) {
  // The element type of the list is deduced from the first entry, which spells out the pair; the
  // bare braces after it are converted to that type.
  for (const auto& [name, priority] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}})
    ASSERT_EQ(Add(2, "Z.A", "k", name, priority), 0u);
  JsonValue match(Expr("true"));
  JsonValue data("{}");
  // Same priority: in place. New priority: after the last rule of at most that priority.
  ASSERT_EQ(store_->ReplaceRule(2, "Z.A", kMatcher, "k", "plug", "b", kProduction, match.get(), data.get(), 2, false),
            0u);
  EXPECT_EQ(Outline(2), (Lines{"Z.A", "Z.A/k", "Z.A/k/a", "Z.A/k/b", "Z.A/k/c"}));
  // Going from 1 to 3, "a" meets "c", which already has 3, and lands behind it: equal priorities
  // put the moved rule last among its peers.
  ASSERT_EQ(store_->ReplaceRule(2, "Z.A", kMatcher, "k", "plug", "a", kProduction, match.get(), data.get(), 3, false),
            0u);
  EXPECT_EQ(Outline(2), (Lines{"Z.A", "Z.A/k", "Z.A/k/b", "Z.A/k/c", "Z.A/k/a"}));
  // Priority -1 is below 2 and 3, so the same rule travels back from the end to the front.
  ASSERT_EQ(store_->ReplaceRule(2, "Z.A", kMatcher, "k", "plug", "a", kProduction, match.get(), data.get(), -1, false),
            0u);
  EXPECT_EQ(Outline(2), (Lines{"Z.A", "Z.A/k", "Z.A/k/a", "Z.A/k/b", "Z.A/k/c"}));

  // A replacement of mode 0 stays, with mode 0; AddRule with replace goes the same way.
  ASSERT_EQ(store_->ReplaceRule(2, "Z.A", kMatcher, "k", "plug", "b", kDisabled, "true", data.get(), 2, false), 0u);
  // The outline shows names without modes, so the mode is looked up in the dump text. Adding a
  // disabled rule stores nothing, whereas replacing with one keeps the entry.
  EXPECT_NE(DumpText(2).find("Rule 'b', mode 0, priority 2"), std::string::npos);
  // "c" drops from 3 to 0 while "a" is at -1 and "b" at 2, which gives a, c, b.
  ASSERT_EQ(Add(2, "Z.A", "k", "c", 0, 0, "true", kTest, true), 0u);
  EXPECT_EQ(Outline(2), (Lines{"Z.A", "Z.A/k", "Z.A/k/a", "Z.A/k/c", "Z.A/k/b"}));
  // Without the replace flag a name already in the category is refused with 33, and the stored
  // rule stays.
  EXPECT_EQ(Add(2, "Z.A", "k", "c", 0), 33u);
}

// The last argument decides what happens when there is no rule to replace: false answers 3, true
// turns the call into an add that also makes a missing category.
TEST_F(PolicyStoreOrder, ReplacingWhatIsMissingAddsOnlyWhenAsked) {
  JsonValue data("{}");
  // Here the whole layer is empty; the second attempt below finds provider and category but no
  // such rule, and both answer 3.
  EXPECT_EQ(store_->ReplaceRule(4, "Z.A", kMatcher, "k", "plug", "r", kProduction, "true", data.get(), 1, false), 3u);
  ASSERT_EQ(Add(4, "Z.A", "k", "other", 1), 0u);
  EXPECT_EQ(store_->ReplaceRule(4, "Z.A", kMatcher, "k", "plug", "r", kProduction, "true", data.get(), 1, false), 3u);
  // Added with priority 0, the rule goes in front of "other", which has 1.
  EXPECT_EQ(store_->ReplaceRule(4, "Z.A", kMatcher, "k", "plug", "r", kProduction, "true", data.get(), 0, true), 0u);
  EXPECT_EQ(store_->ReplaceRule(4, "Z.A", kMatcher, "new", "plug", "r", kProduction, "true", data.get(), 0, true), 0u);
  // Added after "new" but listed before it, since 5 is less than the value that stands for no
  // priority.
  ASSERT_EQ(store_->AddCategory(4, "Z.A", "ranked", "plug", 5), 0u);
  // A category made by a replace has no priority: it sorts last.
  EXPECT_EQ(Outline(4), (Lines{"Z.A", "Z.A/k", "Z.A/k/r", "Z.A/k/other", "Z.A/ranked", "Z.A/new", "Z.A/new/r"}));
}

// ---- Building a rule ---------------------------------------------------------------------------

TEST_F(PolicyStore, ARuleIsCompiledByTheMatcherItNamesAndParsedByItsProvider) {
  // Two matchers are registered so that the compile counters show which one was chosen. The
  // "matcher" member of the match value wins when it is a string; when it is a number or is left
  // out, the class id passed to AddRule decides.
  FakeMatcher* fallback = Matcher();
  FakeMatcher* named = Matcher("Z.Test.Named");
  Provider("Z.A");
  JsonValue data(R"({"type": "rule", "k": 1})");
  const struct {
    const char* match;
    FakeMatcher* compiler;
  } cases[] = {
      {R"({"expr": "true", "matcher": "Z.Test.Named"})", named},
      {R"({"expr": "true", "matcher": 5})", fallback},
      {R"({"expr": "true"})", fallback},
  };
  int rule = 0;
  for (const auto& c : cases) {
    // Counters keep rising over the cases, so each case compares against the values just before
    // its own add: one compile for the chosen matcher, none for the other.
    const int before[] = {fallback->compiles.load(), named->compiles.load()};
    JsonValue match(c.match);
    const std::string name = "r" + std::to_string(rule++);
    ASSERT_EQ(
        store_->AddRule(1, "Z.A", kMatcher, "cat", "plug", name.c_str(), kTest, match.get(), data.get(), 4, false, 9),
        0u);
    EXPECT_EQ(fallback->compiles - before[0], c.compiler == fallback ? 1 : 0) << c.match;
    EXPECT_EQ(named->compiles - before[1], c.compiler == named ? 1 : 0) << c.match;
  }
  // ParseRuleData sees the store's copy of the data, not the caller's value.
  const std::vector<TestSupport::ProviderCall> calls = log_.Calls();
  // The checks below read the last recorded call, so it must first be known to be the parse of r2,
  // the rule of the third case.
  ASSERT_EQ(calls.back().call, "ParseRuleData");
  EXPECT_NE(calls.back().data, data.get());
  EXPECT_EQ(Compact(calls.back().data), R"({"type":"rule","k":1})");
  EXPECT_EQ(calls.back().Text(), "Z.A ParseRuleData 1 cat r2");
  EXPECT_EQ(calls.back().providerArgument, "Z.A");
  EXPECT_EQ(calls.back().plugin, "plug");
  // Category priority 9 and rule priority 4 differ on purpose: they are both integers in one
  // argument list, and a mix-up would show here.
  EXPECT_EQ(calls.back().categoryPriority, 9);
  EXPECT_EQ(calls.back().priority, 4);
  EXPECT_EQ(calls.back().mode, kTest);

  // The stored copies are the store's own: changing the caller's value changes nothing.
  data.get()->Member("k")->SetInt(2);
  // The caller's value now holds 2, and the dump still has to print the 1 that was stored.
  EXPECT_NE(DumpText(1).find("\"k\": 1"), std::string::npos);
}

// A rule can fail in its compile (5), in its provider's parse (13) or because its matcher is an
// object of the wrong kind (16). The provider and category entries are made before that point and
// stay, so each case uses a category of its own to leave a visible trace.
TEST_F(PolicyStore, AFailingStepStoresNoRuleAndKeepsOnlyTheEntriesItMade) {
  Matcher();
  RecordingRuleProvider* provider = Provider("Z.A");
  // Refuses a single rule at its parse and answers 0 to everything else, so the other cases reach
  // the failure they are meant for.
  provider->answer = [](const TestSupport::ProviderCall& call) {
    return call.call == "ParseRuleData" && call.rule == "unparsed" ? 13u : 0u;
  };
  Keep(NotAComponent::Make(nullptr));
  JsonValue data("{}");
  // The live counters are static and shared between tests, so the checks compare with the values
  // at this point and not with zero.
  const int liveForms = FakeMatchData::live;
  const int liveData = RecordedRuleData::live;
  const struct {
    const char* rule;
    const char* match;
    uint32_t status;
  } cases[] = {
      {"uncompiled", R"({"expr": "fail"})", 5},
      {"unparsed", R"({"expr": "true"})", 13},
      {"unmatchable", R"({"expr": "true", "matcher": "Z.Test.Nothing"})", 16},
  };
  for (const auto& c : cases) {
    JsonValue match(c.match);
    EXPECT_EQ(
        store_->AddRule(0, "Z.A", kMatcher, c.rule, "plug", c.rule, kProduction, match.get(), data.get(), 0, false, 0),
        c.status)
        << c.rule;
  }
  // The lines are categories named after their rules; a stored rule would add a third part, as in
  // "Z.A/unparsed/unparsed".
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/uncompiled", "Z.A/unparsed", "Z.A/unmatchable"}));
  EXPECT_EQ(FakeMatchData::live, liveForms) << "the form of the rule its provider refused is released";
  EXPECT_EQ(RecordedRuleData::live, liveData);

  // A provider class id that names no rule provider makes no entry at all.
  EXPECT_EQ(
      store_->AddRule(0, "Z.Test.Nothing", kMatcher, "c", "plug", "r", kProduction, "true", data.get(), 0, false, 0),
      16u);
  EXPECT_EQ(store_->AddRule(0, "Z.Absent", kMatcher, "c", "plug", "r", kProduction, "true", data.get(), 0, false, 0),
            16u);
  // Still the provider and its three categories: the two refused class ids added no line.
  EXPECT_EQ(Outline(0).size(), 4u);

  // A failing replacement keeps the rule it was to replace.
  ASSERT_EQ(Add(0, "Z.A", "kept", "r", 1), 0u);
  // The replacement asks for priority 8 and fails in its compile, so the dump below must still
  // show the old rule's priority 1. The new rule has to be complete before the old one is given
  // up.
  EXPECT_EQ(store_->ReplaceRule(0, "Z.A", kMatcher, "kept", "plug", "r", kProduction, "fail", data.get(), 8, false),
            5u);
  EXPECT_NE(DumpText(0).find("Rule 'r', mode 2, priority 1"), std::string::npos);
}

// An absent matcher or provider is no error for a rule, unlike an object of the wrong kind, which
// answers 16. The rule is kept without a compiled form or without parsed data.
TEST_F(PolicyStore, ARuleWhoseMatcherOrProviderIsMissingIsStoredWithoutItsPart) {
  Provider("Z.A");
  JsonValue data("{}");
  ASSERT_EQ(store_->AddRule(3, "Z.A", "Z.Absent", "c", "plug", "r", kProduction, "true", data.get(), 0, false, 0), 0u);
  // Has to come after the first add: the Z.A entry was made while its provider was there, and
  // later rules can join it without the provider. A first entry for an absent provider would be
  // refused with 16.
  manager_->RemoveObject("Z.A");
  log_.Clear();
  ASSERT_EQ(store_->AddRule(3, "Z.A", "Z.Absent", "c", "plug", "r2", kProduction, "true", data.get(), 0, false, 0), 0u);
  EXPECT_TRUE(log_.Calls().empty());
  EXPECT_EQ(Outline(3), (Lines{"Z.A", "Z.A/c", "Z.A/c/r", "Z.A/c/r2"}));

  // The rule whose matcher names no object never matches.
  manager_->AddObject(objects_.back());
  RecordingProcessRules* process = Process();
  ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, false, false), 0u);
  EXPECT_EQ(process->Rules().size(), 0u);
}

// Every editing operation answers 17 on a stopped store, 3 for a layer above 4.
TEST_F(PolicyStore, EditsNeedAStartedStoreAndALayer) {
  Matcher();
  Provider("Z.A");
  JsonValue data("{}");
  JsonValue match(Expr("true"));
  using Edit = std::function<uint32_t(uint32_t layer)>;
  // One entry per editing operation, with both the text and the value form of AddRule and
  // ReplaceRule. The lambdas hold references to the two values above, which must outlive this
  // table.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"AddProvider", [&](uint32_t l) { return store_->AddProvider(l, "Z.A"); }},
      {"RemoveProvider", [&](uint32_t l) { return store_->RemoveProvider(l, "Z.A"); }},
      {"ClearLayer", [&](uint32_t l) { return store_->ClearLayer(l); }},
      {"AddCategory", [&](uint32_t l) { return store_->AddCategory(l, "Z.A", "c", "p", 0); }},
      {"RemoveCategory", [&](uint32_t l) { return store_->RemoveCategory(l, "Z.A", "c"); }},
      {"ClearProvider", [&](uint32_t l) { return store_->ClearProvider(l, "Z.A"); }},
      {"AddRule text",
       [&](uint32_t l) {
         return store_->AddRule(l, "Z.A", kMatcher, "c", "p", "r", 2, "true", data.get(), 0, false, 0);
       }},
      {"AddRule value",
       [&](uint32_t l) {
         return store_->AddRule(l, "Z.A", kMatcher, "c", "p", "r", 2, match.get(), data.get(), 0, false, 0);
       }},
      {"ReplaceRule text",
       [&](uint32_t l) {
         return store_->ReplaceRule(l, "Z.A", kMatcher, "c", "p", "r", 2, "true", data.get(), 0, true);
       }},
      {"ReplaceRule value",
       [&](uint32_t l) {
         return store_->ReplaceRule(l, "Z.A", kMatcher, "c", "p", "r", 2, match.get(), data.get(), 0, true);
       }},
      {"RemoveRule", [&](uint32_t l) { return store_->RemoveRule(l, "Z.A", "c", "r"); }},
      {"ClearCategory", [&](uint32_t l) { return store_->ClearCategory(l, "Z.A", "c"); }},
  };
  // Layer 5 is the first one out of range. This round has to run before the stop, after which the
  // same calls would answer 17.
  for (const auto& [name, edit] : edits) EXPECT_EQ(edit(5), 3u) << name;
  ASSERT_EQ(store_->Stop(), 0u);
  // Layer 0 is valid, so the 17 can come only from the stop.
  for (const auto& [name, edit] : edits) EXPECT_EQ(edit(0), 17u) << name;
  EXPECT_EQ(store_->ApplyRules(true, false), 17u);
  EXPECT_EQ(store_->EvaluateProcess(true, Process(), nullptr, false, false), 17u);
  // Dump stands outside the table because a started store answers 0, not 3, when it is given layer
  // 5.
  EXPECT_EQ(store_->Dump(0, nullptr, nullptr), 17u);
}

// Tells the statuses apart: 16 for a class id that is no rule provider, 3 for an entry that is not
// there, 33 for one that already is.
TEST_F(PolicyStore, RemovalsAndClearsAnswerForWhatIsMissing) {
  Matcher();
  Provider("Z.A");
  Keep(NotAComponent::Make(nullptr));
  EXPECT_EQ(store_->AddProvider(0, "Z.Test.Nothing"), 16u);
  EXPECT_EQ(store_->AddProvider(0, "Z.Absent"), 16u);
  EXPECT_EQ(store_->RemoveProvider(0, "Z.A"), 3u);
  EXPECT_EQ(store_->ClearProvider(0, "Z.A"), 3u);
  // Clearing an empty layer succeeds, while clearing a provider or category that has no entry
  // answers 3.
  EXPECT_EQ(store_->ClearLayer(0), 0u);
  ASSERT_EQ(store_->AddProvider(0, "Z.A"), 0u);
  EXPECT_EQ(store_->AddProvider(0, "Z.A"), 33u);
  EXPECT_EQ(store_->RemoveCategory(0, "Z.A", "c"), 3u) << "a provider without categories";
  EXPECT_EQ(store_->ClearCategory(0, "Z.A", "c"), 3u);
  ASSERT_EQ(store_->AddCategory(0, "Z.A", "c", "one plug-in", 0), 0u);
  // The category's name alone makes it a duplicate; another plug-in name does not make room for a
  // second one.
  EXPECT_EQ(store_->AddCategory(0, "Z.A", "c", "another plug-in", 0), 33u);
  EXPECT_EQ(store_->RemoveRule(0, "Z.A", "c", "r"), 3u);
  ASSERT_EQ(Add(0, "Z.A", "c", "r"), 0u);
  ASSERT_EQ(Add(0, "Z.A", "d", "s"), 0u);

  // Clearing empties an entry and leaves it in place, removing takes it out with all it holds: "c"
  // loses its rule and stays, "d" goes together with "s".
  ASSERT_EQ(store_->ClearCategory(0, "Z.A", "c"), 0u);
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/c", "Z.A/d", "Z.A/d/s"}));
  ASSERT_EQ(store_->RemoveCategory(0, "Z.A", "d"), 0u);
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/c"}));
  ASSERT_EQ(store_->ClearProvider(0, "Z.A"), 0u);
  EXPECT_EQ(Outline(0), (Lines{"Z.A"}));
  ASSERT_EQ(store_->RemoveProvider(0, "Z.A"), 0u);
  EXPECT_TRUE(Outline(0).empty());
  ASSERT_EQ(Add(0, "Z.A", "c", "r"), 0u);
  // Taking out the last rule leaves its category and provider behind; empty entries are not
  // cleaned up.
  ASSERT_EQ(store_->RemoveRule(0, "Z.A", "c", "r"), 0u);
  EXPECT_EQ(Outline(0), (Lines{"Z.A", "Z.A/c"}));
}

TEST_F(PolicyStore, StartAndStopEmptyTheLayersAndReleaseWhatTheRulesHold) {
  Matcher();
  Provider("Z.A");
  const int liveForms = FakeMatchData::live;
  const int liveData = RecordedRuleData::live;
  ASSERT_EQ(Add(1, "Z.A", "c", "r"), 0u);
  EXPECT_EQ(FakeMatchData::live, liveForms + 1);
  EXPECT_EQ(RecordedRuleData::live, liveData + 1);
  // A start on a store that is already running empties the layers as well.
  ASSERT_EQ(store_->Start(), 0u);
  EXPECT_TRUE(Outline(1).empty()) << "a restart drops the rules of the run before";
  ASSERT_EQ(Add(1, "Z.A", "c", "r"), 0u);
  // An abort has to stop the store and release the rules' parts just as a stop does.
  ASSERT_EQ(store_->Abort(16, "Z.Test", 1), 0u);
  EXPECT_FALSE(store_->Started());
  // Two rules were stored in turn, so being back at the first count shows that the restart
  // released its rule too.
  EXPECT_EQ(FakeMatchData::live, liveForms);
  EXPECT_EQ(RecordedRuleData::live, liveData);
  // An aborted store can be started again and takes rules as before.
  ASSERT_EQ(store_->Start(), 0u);
  EXPECT_EQ(Add(1, "Z.A", "c", "r"), 0u);
}

// ---- Evaluation ---------------------------------------------------------------------------------

TEST_F(PolicyStore, EvaluationCopiesTheMatchingRulesLayerByLayerAsSharedRules) {
  Matcher();
  Provider("Z.A", 1);
  Provider("Z.B", 2);
  ASSERT_EQ(Add(0, "Z.A", "c", "yes", 1, 5), 0u);
  ASSERT_EQ(Add(0, "Z.A", "c", "no", 2, 5, "false"), 0u);
  ASSERT_EQ(Add(0, "Z.A", "nothing", "no2", 0, 6, "false"), 0u);
  ASSERT_EQ(Add(0, "Z.B", "d", "yes2", 0, 1), 0u);
  ASSERT_EQ(Add(0, "Z.B", "d", "yes3", 3, 1), 0u);
  ASSERT_EQ(Add(3, "Z.B", "e", "no3", 0, 0, "false"), 0u);
  ASSERT_EQ(Add(4, "Z.A", "f", "yes4", 7, -2, "true", kTest), 0u);

  RecordingProcessRules* process = Process();
  ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, true, false), 0u);
  EXPECT_EQ(process->Trail(),
            (Lines{"ClearLayer 0 keep", "AddProvider 0 Z.A", "AddCategory 0 Z.A c plug 5", "AddRule 0 Z.A c yes",
                   "AddProvider 0 Z.B", "AddCategory 0 Z.B d plug 1", "AddRule 0 Z.B d yes2", "AddRule 0 Z.B d yes3",
                   "ClearLayer 1 keep", "ClearLayer 2 keep", "ClearLayer 3 keep", "ClearLayer 4 keep",
                   "AddProvider 4 Z.A", "AddCategory 4 Z.A f plug -2", "AddRule 4 Z.A f yes4", "ApplyAll"}));

  // Each copy refers to the policy rule's own data and rule data.
  std::vector<const Z::IValue*> parsedData;
  // Finds the value the provider was given when "yes4" was parsed; the copy must carry that same
  // address, which shows that the data is shared and not cloned.
  for (const TestSupport::ProviderCall& call : log_.Calls()) {
    if (call.call == "ParseRuleData" && call.rule == "yes4") parsedData.push_back(call.data);
  }
  const std::vector<CopiedRule> rules = process->Rules();
  ASSERT_EQ(rules.size(), 4u);
  const CopiedRule& last = rules.back();
  EXPECT_EQ(last.plugin, "plug");
  EXPECT_EQ(last.mode, kTest);
  EXPECT_EQ(last.priority, 7);
  EXPECT_FALSE(last.replace);
  EXPECT_TRUE(last.shared);
  // The category's own priority, -2, already went over with AddCategory, so the rule call passes
  // none.
  EXPECT_EQ(last.categoryPriority, kNoPriority);
  ASSERT_EQ(parsedData.size(), 1u);
  EXPECT_EQ(last.data, parsedData[0]);
  auto* ruleData = dynamic_cast<RecordedRuleData*>(last.ruleData);
  ASSERT_NE(ruleData, nullptr);
  EXPECT_EQ(ruleData->rule, "yes4");

  // Empties the trail, so that its last line belongs to the second evaluation; with apply it would
  // be "ApplyAll".
  process->Clear();
  ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, false, false), 0u);
  EXPECT_EQ(process->Trail().back(), "AddRule 4 Z.A f yes4") << "nothing applied without apply";
  EXPECT_EQ(store_->EvaluateProcess(true, Keep(NotAComponent::Make(nullptr), false), nullptr, true, false), 16u);
}

// Bit 0 of a provider's pass flags selects the process pass and bit 1 the image pass: 1 takes part
// in the first, 2 in the second, 3 in both and 0 in neither.
TEST_F(PolicyStore, APassTakesOnlyTheProvidersWhosePassFlagsSelectIt) {
  Matcher();
  for (uint32_t flags = 0; flags < 4; ++flags) {
    const std::string name = "Z.Flags" + std::to_string(flags);
    // The flags serve as the order number as well, so the providers come in rising order of their
    // flags in the expected lists.
    Provider(name, flags, flags);
    ASSERT_EQ(Add(2, name.c_str(), "c", "r"), 0u);
  }
  Provider("Z.Gone");
  ASSERT_EQ(Add(2, "Z.Gone", "c", "r"), 0u);
  // The entry and its rule stay in the store; with no provider object left to ask, both passes
  // must leave them out.
  manager_->RemoveObject("Z.Gone");
  const struct {
    bool process;
    Lines providers;
  } passes[] = {{true, {"AddProvider 2 Z.Flags1", "AddProvider 2 Z.Flags3"}},
                {false, {"AddProvider 2 Z.Flags2", "AddProvider 2 Z.Flags3"}}};
  for (const auto& pass : passes) {
    RecordingProcessRules* process = Process();
    ASSERT_EQ(store_->EvaluateProcess(pass.process, process, nullptr, false, false), 0u);
    Lines providers;
    for (const std::string& line : process->Trail()) {
      if (line.rfind("AddProvider", 0) == 0) providers.push_back(line);
    }
    EXPECT_EQ(providers, pass.providers) << (pass.process ? "process pass" : "image pass");
  }
}

// A rule stored before its matcher was there is compiled once, by the first evaluation that
// finds the matcher; later evaluations reuse that form, and a failed compile is not retried.
TEST_F(PolicyStore, ARuleStoredBeforeItsMatcherIsCompiledOnceWhenTheMatcherComes) {
  Provider("Z.A");
  // Created but not yet registered with the manager, so the store cannot find it while the rules
  // are added.
  FakeMatcher* matcher = Matcher(kMatcher, false);
  ASSERT_EQ(Add(0, "Z.A", "c", "late", 0, 0, "true"), 0u);
  // With the matcher present this expression would be refused with 5; without it there is nothing
  // to compile and the rule is stored.
  ASSERT_EQ(Add(0, "Z.A", "c", "broken", 1, 0, "fail"), 0u);
  RecordingProcessRules* process = Process();
  // An evaluation that finds no matcher must not count as the rule's one compile attempt, or
  // "late" would never match later on.
  ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, false, false), 0u);
  EXPECT_TRUE(process->Rules().empty());

  manager_->AddObject(matcher);
  for (int i = 0; i < 50; ++i) {
    process->Clear();
    ASSERT_EQ(store_->EvaluateProcess(true, process, nullptr, false, false), 0u);
    ASSERT_EQ(process->Rules().size(), 1u);
    EXPECT_EQ(process->Rules()[0].rule, "late");
  }
  EXPECT_EQ(matcher->compiles, 2) << "one compile each, the failing one included";
  // One match per round, all for "late"; "broken" has no form and is never handed to the matcher.
  EXPECT_EQ(matcher->matches, 50);
  EXPECT_EQ(matcher->withoutForm, 0);

  // The policy walk hands out the kept form.
  log_.Clear();
  ASSERT_EQ(store_->ApplyRules(false, false), 0u);
  for (const TestSupport::ProviderCall& call : log_.Calls()) {
    if (call.call == "Rule") {
      // One comparison covers both rules: "late" must come with a form, "broken" with null.
      EXPECT_EQ(call.matchData != nullptr, call.rule == "late") << call.rule;
    }
  }
}

// ---- Application --------------------------------------------------------------------------------

class PolicyApplication : public PolicyStore {
 protected:
  // Registers the three services and only then starts the store again. As a start empties the
  // layers, tests have to add their rules after this constructor.
  PolicyApplication() {
    Matcher();
    debug_ = Keep(JournalDebug::Make(nullptr));
    debug_->journal = &journal_;
    processes_ = Keep(JournalProcesses::Make(nullptr));
    processes_->journal = &journal_;
    // With a store and a process set, the walk runs a real evaluation inside ApplyRules and does
    // not just log that it was called.
    processes_->store = store_;
    processes_->process = Process();
    shortNames_ = Keep(JournalShortNames::Make(nullptr));
    shortNames_->journal = &journal_;
    store_->Start();  // takes the debug manager and the short names
  }
  // The journal with the providers' calls in the place of "walk".
  Lines Events() {
    // Provider calls are recorded in a log of their own, so they are put in just before the "short
    // names true" line. When that line is missing, as after a stop, no provider call appears in
    // the result.
    Lines events;
    for (const std::string& line : journal_.Get()) {
      if (line == "short names true") {
        for (const std::string& call : log_.Trail()) {
          // Leaves out the calls by which the store reads a provider's order and flags or has data
          // parsed; what remains are the steps of the application itself.
          if (call.find("ParseRuleData") == std::string::npos && call.find("GetOrder") == std::string::npos &&
              call.find("GetPassFlags") == std::string::npos)
            events.push_back(call);
        }
      }
      events.push_back(line);
    }
    return events;
  }

  Journal journal_;
  JournalDebug* debug_;
  JournalProcesses* processes_;
  JournalShortNames* shortNames_;
};

TEST_F(PolicyApplication, TheDebugManagerAndTheProcessWalkComeFirstThenTheProvidersThenTheShortNames) {
  RecordingRuleProvider* late = Provider("Z.B", 1);
  Provider("Z.A", 2);
  ASSERT_EQ(Add(0, "Z.B", "b0", "r1"), 0u);
  // Z.A's rule enters layer 2 before Z.B's, so the expected Z.B first must come from the order
  // numbers 1 and 2 and not from arrival.
  ASSERT_EQ(Add(2, "Z.A", "a2", "r2"), 0u);
  ASSERT_EQ(Add(2, "Z.B", "b2", "r3"), 0u);
  int begins = 0;
  late->answer = [&begins](const TestSupport::ProviderCall& call) {
    // Only the first begin fails. Rule "r1" in layer 0 is then never handed over, and the begin in
    // layer 2 succeeds, so "r3" is.
    return call.call == "Begin" && begins++ == 0 ? 16u : 0u;
  };
  log_.Clear();
  // The first argument has to reach each provider's Begin unchanged, which the loop below checks;
  // the two flags go on to the process walk and give "processes 100".
  ASSERT_EQ(store_->ApplyRules(0x77, true, false), 0u);
  // Z.B fails its begin in layer 0 and is begun again in layer 2, where it comes first by its
  // order; the end calls go by class id.
  EXPECT_EQ(Events(),
            (Lines{"debug", "processes 100", "Z.B Begin", "Z.B Begin", "Z.B BeginSlot 2", "Z.B BeginCategory 2 b2",
                   "Z.B Rule 2 b2 r3", "Z.B EndCategory 2", "Z.A Begin", "Z.A BeginSlot 2", "Z.A BeginCategory 2 a2",
                   "Z.A Rule 2 a2 r2", "Z.A EndCategory 2", "Z.A End 0", "Z.B End 0", "short names true"}));
  EXPECT_EQ(debug_->seen, static_cast<Z::Policy::IAllRules*>(store_));
  EXPECT_EQ(processes_->evaluated, 0u) << "the walk's evaluation takes the lock itself";
  for (const TestSupport::ProviderCall& call : log_.Calls()) {
    if (call.call == "Begin") {
      EXPECT_EQ(call.argument, 0x77u);
    }
    if (call.call != "Rule") continue;
    EXPECT_TRUE(call.policy);
    EXPECT_EQ(Compact(call.processMatch), R"({"expr":"true"})");
    EXPECT_NE(call.matchData, nullptr);
    EXPECT_NE(dynamic_cast<RecordedRuleData*>(call.ruleData), nullptr);
  }
}

// The process walk happens before the store finds out that it is stopped, so processes are still
// visited. The store's own walk over its rules, with the short names after it, is left out.
TEST_F(PolicyApplication, AStoppedStoreStillHasEveryProcessEvaluatedAndThenAnswers17) {
  Provider("Z.A");
  ASSERT_EQ(Add(0, "Z.A", "c", "r"), 0u);
  ASSERT_EQ(store_->Stop(), 0u);
  log_.Clear();
  EXPECT_EQ(store_->ApplyRules(false, true), 17u);
  EXPECT_EQ(journal_.Get(), (Lines{"processes 010"})) << "no debug manager after the stop, no walk";
  // Shows that the walk did call the store and was refused; 99 would mean that it never got there.
  EXPECT_EQ(processes_->evaluated, 17u);
  EXPECT_TRUE(log_.Calls().empty());
}

// ---- Dump ---------------------------------------------------------------------------------------

TEST_F(PolicyStore, TheDumpWritesEachLayerInItsOrderWithItsRulesAsJson) {
  Matcher();
  Provider("Z.A", 1);
  Provider("Z.B", 2);
  JsonValue data(R"({"type": "rule", "n": 1})");
  // The match is given as bare text, and the dump has to show it wrapped as the "expr" member of
  // an object. Mode, rule priority -4 and category priority 9 each appear in the text.
  ASSERT_EQ(store_->AddRule(3, "Z.A", kMatcher, "c", "plug", "r", kTest, "a == 1", data.get(), -4, false, 9), 0u);
  ASSERT_EQ(store_->AddCategory(3, "Z.A", "other", "other plug", kNoPriority), 0u);
  ASSERT_EQ(store_->AddProvider(3, "Z.B"), 0u);
  const std::string rule =
      "\t\t\tRule 'r', mode 1, priority -4\n"
      "\t\t\t\tMatch :\n\t\t\t\t{\n\t\t\t\t\t\"expr\": \"a == 1\"\n\t\t\t\t}\n"
      "\t\t\t\tRule :\n\t\t\t\t{\n\t\t\t\t\t\"type\": \"rule\",\n\t\t\t\t\t\"n\": 1\n\t\t\t\t}\n";
  EXPECT_EQ(DumpText(3),
            "\nALL RULES:\nIntegrator rules:\n\tProvider 'Z.A':\n\t\tCategory 'c', plugin 'plug', priority 9:\n" +
                rule +
                "\t\tCategory 'other', plugin 'other plug', priority 9223372036854775807:\n"
                "\tProvider 'Z.B':\n");
  // The second argument limits the dump to one provider; the headings are written all the same.
  EXPECT_EQ(DumpText(3, "Z.B"), "\nALL RULES:\nIntegrator rules:\n\tProvider 'Z.B':\n");
  // The third argument filters categories by plug-in, so "other" drops out. Providers are not
  // affected: Z.B is still listed although it has no category at all.
  EXPECT_EQ(DumpText(3, nullptr, "plug"),
            "\nALL RULES:\nIntegrator rules:\n\tProvider 'Z.A':\n\t\tCategory 'c', plugin 'plug', priority 9:\n" +
                rule + "\tProvider 'Z.B':\n");
  // Indexed by layer number, so the order of these texts matters. An empty layer gives its heading
  // and nothing more.
  const char* headings[] = {"High rules:\n", "Persistent rules:\n", "SDK rules:\n", "Integrator rules:\n",
                            "Low rules:\n"};
  for (uint32_t layer = 0; layer < 5; ++layer) {
    if (layer != 3) {
      EXPECT_EQ(DumpText(layer), std::string("\nALL RULES:\n") + headings[layer]);
    }
  }
  ZTest::LogCapture capture;
  // A layer out of range is no error here: the dump answers 0 and logs nothing, not even the
  // general heading.
  EXPECT_EQ(store_->Dump(5, nullptr, nullptr), 0u);
  EXPECT_TRUE(capture.Messages().empty());
}

// However many lines of text a dump holds, it reaches the log as one message, so a single level
// and a single tag are expected.
TEST_F(PolicyStore, TheDumpIsOneInformationLineTaggedPolicy) {
  ZTest::LogCapture capture;
  ASSERT_EQ(store_->Dump(0, nullptr, nullptr), 0u);
  EXPECT_EQ(capture.Levels(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(capture.Tags(), (Lines{"Z.Policy"}));
}

}  // namespace
}  // namespace PolicyTests
