/*
 * Builds rule trees of five layers, walks them and compares the exact sequence of calls that the
 * rule providers receive. The walk has two kinds, chosen by the constructor: the process walk
 * carries an owner and a request and logs failures, the policy walk carries an argument and stays
 * silent. The recording providers write into one shared log, so a trail also shows the order
 * between providers. A test sets an "answer" function to make a chosen call fail, then reads from
 * the trail what was skipped, ended or begun again. Most tests run for both kinds, and those on a
 * single kind cover what sets it apart.
 */
#include "policy/RuleWalk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "policy/RulesCollection.h"
#include "sdk/ObjectManager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/Value.h"

namespace {

using TestSupport::ProviderCall;
using TestSupport::RecordingRuleProvider;
using Trail = std::vector<std::string>;

constexpr uint32_t kProduction = 2;

// An object of the manager that is no rule provider.
class NotAProvider final : public TestSupport::QuietPlugin<NotAProvider> {
 public:
  static constexpr const char* kClassId = "Z.Test.NotAProvider";
};

// Selects which RuleWalk constructor Run uses, and with it the kind of walk.
enum class Walk { kProcess, kPolicy };

// Providers in an object manager, five layers of rules, and both walks over them.
class RuleWalks : public ::testing::Test {
 protected:
  RuleWalks() : manager_(Z::ObjectManager::Make(nullptr)), owner_(Z::Value::Create(nullptr)), data_(Z::Value::New()) {}
  // The layers are emptied while data_ and the providers still exist, and the manager lets go of
  // its objects before the fixture gives back its own references.
  ~RuleWalks() override {
    for (Z::Process::RulesLayer& layer : layers_) layer.Clear(false);
    manager_->RemoveAll();
    for (RecordingRuleProvider* provider : providers_) provider->Release();
    manager_->Release();
    owner_->Release();
    data_->Release();
  }

  // Makes a provider, registers it and keeps a reference until the fixture ends. The context is
  // what the provider sets in its Begin call, and later calls are expected to carry it. The
  // returned pointer lets a test set "answer", without which the calls succeed.
  RecordingRuleProvider* Provider(const char* name, uint64_t context = 0x5eed) {
    RecordingRuleProvider* provider = RecordingRuleProvider::Make(nullptr, name, &log_);
    provider->contextValue = context;
    manager_->AddObject(provider);
    providers_.push_back(provider);
    return provider;
  }
  void Rule(uint32_t layer, const char* provider, const char* category, const char* rule, int64_t priority = 0,
            int64_t categoryPriority = 0) {
    ASSERT_EQ(layers_[layer].AddRule(provider, category, "plug", rule, kProduction, data_, nullptr, priority, false,
                                     true, categoryPriority),
              0u);
  }
  // Adds a category without rules, which AddRule cannot do. The provider's entry is appended only
  // if the layer lacks one, so this works on a cleared layer too.
  void EmptyCategory(uint32_t layer, const char* provider, const char* category) {
    Z::Process::ProviderEntry* entry = layers_[layer].FindProvider(provider);
    if (entry == nullptr) layers_[layer].AppendProvider(provider, &entry);
    ASSERT_EQ(entry->AddCategory(category, "plug", 0), 0u);
  }

  // Clears the log, makes one full walk and returns its calls. The walk lives in an inner block
  // and is gone before the trail is read, so an end call repeated by its destructor would show up
  // as an extra entry.
  Trail Run(Walk kind, const char* only = nullptr) {
    log_.Clear();
    if (kind == Walk::kProcess) {
      Z::Policy::RuleWalk walk(manager_, owner_, &request_);
      WalkAll(walk, only);
    } else {
      Z::Policy::RuleWalk walk(manager_, kArgument);
      WalkAll(walk, only);
    }
    return log_.Trail();
  }
  // Takes the layers in ascending order with one walk object, because what a provider began in one
  // layer carries over to the next. Finish makes the end calls.
  void WalkAll(Z::Policy::RuleWalk& walk, const char* only) {
    for (uint32_t layer = 0; layer < 5; ++layer) walk.WalkLayer(layer, layers_[layer], only);
    walk.Finish();
    applied_ = walk.AppliedRules();
  }

  static constexpr uint64_t kArgument = 0xA7;
  Z::ObjectManager* manager_;
  Z::IObject* owner_;
  Z::IValue* data_;
  // Only its address matters: it is handed to the process walk as the request and compared later.
  int request_ = 0;
  uint64_t applied_ = 0;
  TestSupport::ProviderCallLog log_;
  Z::Process::RulesLayer layers_[5];
  std::vector<RecordingRuleProvider*> providers_;
};

class BothWalks : public RuleWalks, public ::testing::WithParamInterface<Walk> {};

// The generator puts the kind of walk into the test name, so a failure shows which of the two
// broke.
INSTANTIATE_TEST_SUITE_P(Walks, BothWalks, ::testing::Values(Walk::kProcess, Walk::kPolicy),
                         [](const auto& info) { return info.param == Walk::kProcess ? "Process" : "Policy"; });

// Begin and BeginSlot come once, at the first layer that has rules for the provider. Layer 3 goes
// straight to its categories, and the single End follows the last layer.
TEST_P(BothWalks, AProviderIsBegunOnceAndEndedOnceAcrossItsLayers) {
  Provider("Z.A");
  Rule(1, "Z.A", "c1", "r1", 1);
  Rule(1, "Z.A", "c1", "r2", 2);
  Rule(3, "Z.A", "c2", "r3");
  Rule(3, "Z.A", "c3", "r4", 0, 5);
  EXPECT_EQ(Run(GetParam()), (Trail{"Z.A Begin", "Z.A BeginSlot 1", "Z.A BeginCategory 1 c1", "Z.A Rule 1 c1 r1",
                                    "Z.A Rule 1 c1 r2", "Z.A EndCategory 1", "Z.A BeginCategory 3 c2",
                                    "Z.A Rule 3 c2 r3", "Z.A EndCategory 3", "Z.A BeginCategory 3 c3",
                                    "Z.A Rule 3 c3 r4", "Z.A EndCategory 3", "Z.A End 0"}));
  EXPECT_EQ(applied_, 4u);

  // Begin sees a zero context and the caller's request or argument; every later call gets the
  // context it set, and the process walk's calls the owner.
  const bool process = GetParam() == Walk::kProcess;
  const std::vector<ProviderCall> calls = log_.Calls();
  EXPECT_EQ(calls.front().context, 0u);
  EXPECT_EQ(calls.front().request, process ? &request_ : nullptr);
  EXPECT_EQ(calls.front().argument, process ? 0u : kArgument);
  // Starts at 1 because call 0 is Begin, which runs before there is a context to pass on.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].context, 0x5eedu) << calls[i].Text();
    EXPECT_EQ(calls[i].owner, process ? owner_ : nullptr) << calls[i].Text();
  }
  for (const ProviderCall& call : calls) EXPECT_EQ(call.policy, !process) << call.Text();
}

// A failure in Begin or BeginSlot leaves the provider not begun: its rules in that layer are
// skipped, no End is owed, and the next layer with rules for it starts over with Begin. In the
// second case layer 0 fails at BeginSlot, so layer 2 shows a second Begin and a BeginSlot with the
// number 2.
TEST_P(BothWalks, AProviderThatFailsToBeginIsTriedAgainAtItsNextLayer) {
  struct Case {
    const char* name;
    std::function<uint32_t(const ProviderCall&)> answer;
    Trail trail;
  };
  // Counts Begin calls for the first case. The && keeps other calls from counting, so just the
  // first Begin fails.
  int begins = 0;
  const Case cases[] = {
      {"begin fails once",
       [&begins](const ProviderCall& call) { return call.call == "Begin" && begins++ == 0 ? 16u : 0u; },
       {"Z.A Begin", "Z.A Begin", "Z.A BeginSlot 2", "Z.A BeginCategory 2 c2", "Z.A Rule 2 c2 r2",
        "Z.A EndCategory 2", "Z.A End 0"}},
      {"begin-slot fails in layer 0",
       [](const ProviderCall& call) { return call.call == "BeginSlot" && call.layer == 0 ? 18u : 0u; },
       {"Z.A Begin", "Z.A BeginSlot 0", "Z.A Begin", "Z.A BeginSlot 2", "Z.A BeginCategory 2 c2",
        "Z.A Rule 2 c2 r2", "Z.A EndCategory 2", "Z.A End 0"}},
      {"begin always fails: no end call",
       [](const ProviderCall& call) { return call.call == "Begin" ? 22u : 0u; },
       {"Z.A Begin", "Z.A Begin"}},
  };
  RecordingRuleProvider* provider = Provider("Z.A");
  Rule(0, "Z.A", "c1", "r1");
  Rule(2, "Z.A", "c2", "r2");
  for (const Case& test : cases) {
    begins = 0;
    provider->answer = test.answer;
    EXPECT_EQ(Run(GetParam()), test.trail) << test.name;
  }
}

// The category that failed to begin gets no EndCategory, and c2 in the same layer is not tried.
// The provider itself stays begun, so layer 1 continues without a new Begin. The 5 does not reach
// End, which hears 0 from the rule r3.
TEST_P(BothWalks, AFailedCategoryBeginEndsTheProvidersLayer) {
  RecordingRuleProvider* provider = Provider("Z.A");
  provider->answer = [](const ProviderCall& call) {
    return call.call == "BeginCategory" && call.category == "c1" ? 5u : 0u;
  };
  Rule(0, "Z.A", "c1", "r1", 0, 1);
  Rule(0, "Z.A", "c2", "r2", 0, 2);
  Rule(1, "Z.A", "c3", "r3");
  EXPECT_EQ(Run(GetParam()), (Trail{"Z.A Begin", "Z.A BeginSlot 0", "Z.A BeginCategory 0 c1",
                                    "Z.A BeginCategory 1 c3", "Z.A Rule 1 c3 r3", "Z.A EndCategory 1", "Z.A End 0"}));
}

// A failing rule ends its category's rules and the category still ends; the end call gets the
// status of the last rule call, whatever failed before.
TEST_P(BothWalks, AFailedRuleSkipsTheRestOfItsCategory) {
  RecordingRuleProvider* provider = Provider("Z.A");
  Rule(0, "Z.A", "c1", "r1", 1, 1);
  Rule(0, "Z.A", "c1", "r2", 2, 1);
  Rule(0, "Z.A", "c1", "r3", 3, 1);
  Rule(0, "Z.A", "c2", "r4", 0, 2);

  // With r2 failing, r3 is not called, but c1 is closed and c2 still runs. Its rule r4 answers 0
  // and replaces the 16, so the provider ends with 0.
  provider->answer = [](const ProviderCall& call) { return call.call == "Rule" && call.rule == "r2" ? 16u : 0u; };
  EXPECT_EQ(Run(GetParam()), (Trail{"Z.A Begin", "Z.A BeginSlot 0", "Z.A BeginCategory 0 c1", "Z.A Rule 0 c1 r1",
                                    "Z.A Rule 0 c1 r2", "Z.A EndCategory 0", "Z.A BeginCategory 0 c2",
                                    "Z.A Rule 0 c2 r4", "Z.A EndCategory 0", "Z.A End 0"}));
  // Counts r1 and r4: a failed rule is not applied, and neither is one that was skipped.
  EXPECT_EQ(applied_, 2u);

  // Now the last rule of the walk is the one that fails, so nothing replaces its 16 before End.
  provider->answer = [](const ProviderCall& call) { return call.call == "Rule" && call.rule == "r4" ? 16u : 0u; };
  EXPECT_EQ(Run(GetParam()).back(), "Z.A End 16");
}

// In the process walk, 29 from a rule means the provider has decided for this layer. The rest of
// c1 is dropped without an EndCategory and c2 is skipped, but layer 3 is walked as usual. End
// hears 0 there, because r5 answered after the deciding rule.
TEST_F(RuleWalks, DecidedEndsTheProvidersLayerInTheProcessWalk) {
  RecordingRuleProvider* provider = Provider("Z.A");
  provider->answer = [](const ProviderCall& call) { return call.call == "Rule" && call.rule == "r2" ? 29u : 0u; };
  Rule(0, "Z.A", "c1", "r1", 1, 1);
  Rule(0, "Z.A", "c1", "r2", 2, 1);
  Rule(0, "Z.A", "c1", "r3", 3, 1);
  Rule(0, "Z.A", "c2", "r4", 0, 2);
  Rule(3, "Z.A", "c3", "r5");
  EXPECT_EQ(Run(Walk::kProcess), (Trail{"Z.A Begin", "Z.A BeginSlot 0", "Z.A BeginCategory 0 c1",
                                        "Z.A Rule 0 c1 r1", "Z.A Rule 0 c1 r2", "Z.A BeginCategory 3 c3",
                                        "Z.A Rule 3 c3 r5", "Z.A EndCategory 3", "Z.A End 0"}));
  // To the policy walk 29 is a failure like any other.
  EXPECT_EQ(Run(Walk::kPolicy), (Trail{"Z.A Begin", "Z.A BeginSlot 0", "Z.A BeginCategory 0 c1",
                                       "Z.A Rule 0 c1 r1", "Z.A Rule 0 c1 r2", "Z.A EndCategory 0",
                                       "Z.A BeginCategory 0 c2", "Z.A Rule 0 c2 r4", "Z.A EndCategory 0",
                                       "Z.A BeginCategory 3 c3", "Z.A Rule 3 c3 r5", "Z.A EndCategory 3",
                                       "Z.A End 0"}));

  // With nothing walked after the deciding rule, the end call hears 29.
  layers_[3].Clear(false);
  // The category begins and ends without calling a rule, so the 29 from layer 0 is still the last
  // rule status when End comes. This shows that successful category calls do not overwrite it.
  EmptyCategory(3, "Z.A", "c3");
  EXPECT_EQ(Run(Walk::kProcess).back(), "Z.A End 29");
}

// The layer's list gives Z.B, Z.AB, Z.A, and the walk keeps that order. The end calls are sorted
// by class id instead, so Z.AB comes before Z.B although it began later. Z.A failed in BeginSlot
// and gets no End.
TEST_P(BothWalks, ProvidersAreWalkedInListOrderAndEndedInClassIdOrder) {
  Provider("Z.B");
  Provider("Z.AB");
  Provider("Z.A")->answer = [](const ProviderCall& call) { return call.call == "BeginSlot" ? 17u : 0u; };
  Provider("Z.C");
  Rule(0, "Z.B", "c", "b");
  Rule(0, "Z.AB", "c", "ab");
  Rule(0, "Z.A", "c", "a");
  Rule(1, "Z.C", "c", "c");
  EXPECT_EQ(Run(GetParam()),
            (Trail{"Z.B Begin", "Z.B BeginSlot 0", "Z.B BeginCategory 0 c", "Z.B Rule 0 c b", "Z.B EndCategory 0",
                   "Z.AB Begin", "Z.AB BeginSlot 0", "Z.AB BeginCategory 0 c", "Z.AB Rule 0 c ab",
                   "Z.AB EndCategory 0", "Z.A Begin", "Z.A BeginSlot 0", "Z.C Begin", "Z.C BeginSlot 1",
                   "Z.C BeginCategory 1 c", "Z.C Rule 1 c c", "Z.C EndCategory 1", "Z.AB End 0", "Z.B End 0",
                   "Z.C End 0"}));
}

// The filter applies in every layer: Z.A in layer 0 is not even begun, while Z.B is walked in
// layers 1 and 3 under a single Begin.
TEST_F(RuleWalks, OnlyTheNamedProviderIsWalked) {
  Provider("Z.A");
  Provider("Z.B");
  Rule(0, "Z.A", "c", "a");
  Rule(1, "Z.B", "c", "b1");
  Rule(3, "Z.B", "c", "b3");
  EXPECT_EQ(Run(Walk::kProcess, "Z.B"),
            (Trail{"Z.B Begin", "Z.B BeginSlot 1", "Z.B BeginCategory 1 c", "Z.B Rule 1 c b1", "Z.B EndCategory 1",
                   "Z.B BeginCategory 3 c", "Z.B Rule 3 c b3", "Z.B EndCategory 3", "Z.B End 0"}));
}

TEST_F(RuleWalks, EveryArgumentOfARuleReachesTheProvider) {
  Provider("Z.A");
  auto* ruleData = TestSupport::RecordedRuleData::Make(nullptr);
  // The values differ from the helper's defaults, with mode 1, a negative rule priority and a
  // category priority of 12, so that a swapped or dropped argument shows.
  ASSERT_EQ(layers_[2].AddRule("Z.A", "cat", "the plug-in", "rule", 1, data_, ruleData, -4, false, true, 12), 0u);
  Run(Walk::kProcess);
  // A walk with one rule logs Begin, BeginSlot, BeginCategory and Rule in that order, so index 3
  // is the rule and index 2 its category.
  const ProviderCall rule = log_.Calls()[3];
  ASSERT_EQ(rule.call, "Rule");
  EXPECT_EQ(rule.layer, 2u);
  EXPECT_EQ(rule.category, "cat");
  EXPECT_EQ(rule.plugin, "the plug-in");
  EXPECT_EQ(rule.categoryPriority, 12);
  EXPECT_EQ(rule.rule, "rule");
  EXPECT_EQ(rule.priority, -4);
  EXPECT_EQ(rule.mode, 1u);
  EXPECT_EQ(rule.data, data_);
  EXPECT_EQ(rule.ruleData, ruleData);
  const ProviderCall category = log_.Calls()[2];
  EXPECT_EQ(category.plugin, "the plug-in");
  EXPECT_EQ(category.categoryPriority, 12);
  ruleData->Release();

  // The policy walk also hands over the rule's process match and its compiled form.
  log_.Clear();
  Z::IValue* match = Z::Value::New();
  // Just a distinct address to recognise in the recorded call. No compiled form lies behind it, so
  // it may be compared but not used as an object.
  auto* compiled = reinterpret_cast<Z::Policy::IRuleProcessMatcher::IProcessMatchData*>(&request_);
  {
    Z::Policy::RuleWalk walk(manager_, 0);
    // Enter alone makes the Begin and BeginSlot calls. The rule is then passed without a
    // BeginCategory, which is why it is found at index 2 below and not at 3.
    Z::Policy::RuleWalk::Walked* walked = walk.Enter("Z.A", 4);
    ASSERT_NE(walked, nullptr);
    const Z::Policy::WalkCategory walking{"cat", "plug", 3};
    const Z::Policy::WalkRule policyRule{"rule", 8, 2, data_, nullptr, match, compiled};
    EXPECT_EQ(walk.Rule(walked, 4, walking, policyRule), Z::Policy::RuleWalk::After::kNextRule);
  }
  const ProviderCall policyRule = log_.Calls()[2];
  EXPECT_EQ(policyRule.processMatch, match);
  EXPECT_EQ(policyRule.matchData, compiled);
  EXPECT_EQ(policyRule.priority, 8);
  EXPECT_EQ(log_.Trail().back(), "Z.A End 0") << "a walk left unfinished ends as it goes";
  match->Release();
}

// One name is unknown to the manager, and the other belongs to an object that is no provider. Both
// are passed over, and Z.A behind them in the same layer is walked as if they were not there.
TEST_P(BothWalks, ProvidersThatCannotBeFoundAreLeftOut) {
  Z::IObject* other = NotAProvider::Make(nullptr);
  manager_->AddObject(other);
  // The manager's reference keeps the object alive from here on, so the test need not release it
  // at the end.
  other->Release();
  Provider("Z.A");
  Rule(0, "Z.Test.Missing", "c", "m");
  Rule(0, "Z.Test.NotAProvider", "c", "n");
  Rule(0, "Z.A", "c", "a");
  ZTest::LogCapture capture;
  EXPECT_EQ(Run(GetParam()),
            (Trail{"Z.A Begin", "Z.A BeginSlot 0", "Z.A BeginCategory 0 c", "Z.A Rule 0 c a", "Z.A EndCategory 0",
                   "Z.A End 0"}));
  const std::vector<std::string> errors = capture.Errors();
  // The process walk words the two cases differently, object or interface not found, while the
  // policy walk leaves them out without a log line.
  if (GetParam() == Walk::kProcess) {
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "(AllRules) Failed to acquire provider object not found Z.Test.Missing",
                          "(AllRules) Failed to acquire provider interface not found Z.Test.NotAProvider"}));
  } else {
    EXPECT_TRUE(errors.empty());
  }
}

// Makes each kind of begin call and a rule fail in one tree. The rule r2 is never called, because
// its category c2 does not begin, so the 29 comes from r3 alone.
TEST_P(BothWalks, OnlyTheProcessWalkLogsFailures) {
  Provider("Z.A")->answer = [](const ProviderCall& call) {
    if (call.call == "BeginCategory" && call.category == "c2") return 7u;
    if (call.call == "Rule") return call.rule == "r1" ? 16u : 29u;
    return 0u;
  };
  Provider("Z.B")->answer = [](const ProviderCall& call) { return call.call == "Begin" ? 5u : 0u; };
  Provider("Z.C")->answer = [](const ProviderCall& call) { return call.call == "BeginSlot" ? 6u : 0u; };
  Rule(0, "Z.A", "c1", "r1", 0, 1);
  Rule(0, "Z.A", "c2", "r2", 0, 2);
  Rule(1, "Z.A", "c3", "r3");
  Rule(0, "Z.B", "c", "b");
  Rule(0, "Z.C", "c", "c");
  ZTest::LogCapture capture;
  Run(GetParam());
  if (GetParam() == Walk::kPolicy) {
    EXPECT_TRUE(capture.Messages().empty());
    return;
  }
  // The lines follow the walk and not the order in which the rules were added. Layer 0 reports
  // Z.A, Z.B and Z.C first, and r3 comes last because it lies in layer 1. The deciding status 29
  // is logged like a failure.
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "(AllRules) OnApplyRulesRule(Z.A:c1:r1) failed with error 16",
                                    "(AllRules) OnApplyRulesBeginCategory(Z.A:c2) failed with error 7",
                                    "(AllRules) OnApplyRulesBegin(Z.B) failed with error 5",
                                    "(AllRules) OnApplyRulesBeginSlot(Z.C) failed with error 6",
                                    "(AllRules) OnApplyRulesRule(Z.A:c3:r3) failed with error 29",
                                }));
  for (uint32_t level : capture.Levels()) EXPECT_EQ(level, 1u);
  for (const std::string& tag : capture.Tags()) EXPECT_EQ(tag, "Z.Process.AllRules");
}

// The flags are tested bit by bit: 1 stands for the process pass and 2 for the image pass, so 3
// takes part in both. A value with neither bit, such as 4, takes part in none.
TEST(PassFlags, AProviderTakesPartInThePassesItsFlagsName) {
  struct Case {
    uint32_t flags;
    bool process;
    bool image;
  };
  // The kit's providers: 1 for the property-conversion rules, the hub and the process list, 2
  // for the DLL list.
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
  for (const Case& test : cases) {
    EXPECT_EQ(Z::Policy::TakesPart(test.flags, true), test.process) << test.flags;
    EXPECT_EQ(Z::Policy::TakesPart(test.flags, false), test.image) << test.flags;
  }
}

}  // namespace
