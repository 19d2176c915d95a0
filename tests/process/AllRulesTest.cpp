#include "process/AllRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PrivateHeapFaults.h"
#include "tests/support/QuietPlugin.h"
#include "tests/values/ValueTestSupport.h"
#include "values/Value.h"

namespace {

using TestSupport::Lines;
using TestSupport::ProviderCall;
using TestSupport::RecordedRuleData;
using TestSupport::RulesStore;
using TestSupport::RulesStoreOptions;
using Trail = std::vector<std::string>;

constexpr int64_t kMax = INT64_MAX;
const char* const kP = "Z.Test.P";
const char* const kQ = "Z.Test.Q";

class NotAProvider final : public TestSupport::QuietPlugin<NotAProvider> {
 public:
  static constexpr const char* kClassId = "Z.Test.NotAProvider";
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

RecordedRuleData* NewRuleData(const char* rule) {
  RecordedRuleData* made = Z::Object<RecordedRuleData, Z::Policy::IRuleProvider::IRuleData>::Make(nullptr);
  made->rule = rule;
  return made;
}

TEST(AllRules, AddRuleAnnouncesEveryRuleEvenOneOfModeZeroThatItDoesNotKeep) {
  ZTest::LogCapture capture;
  RulesStore rules;
  rules.Provider(kP);
  Z::IValue* data = rules.Data("{\"x\": 1}");
  RecordedRuleData* ruleData = NewRuleData("r");

  EXPECT_EQ(rules.store->AddRule(3, kP, "c", "plug", "off", 0, data, ruleData, 7, false, true, 5), 0u);
  EXPECT_EQ(rules.store->CountRules(), 0u);
  EXPECT_EQ(rules.store->RemoveProvider(3, kP, false), 3u) << "mode 0 makes no provider entry";
  EXPECT_EQ(rules.store->AddRule(3, kP, "c", "plug", "on", 2, data, ruleData, 7, false, true, 5), 0u);
  EXPECT_EQ(rules.Outline(3), (Lines{"plug Z.Test.P c@5 on@7:production"}));

  const std::vector<ProviderCall> calls = rules.log.Calls();
  ASSERT_EQ(rules.log.Trail(), (Trail{"Z.Test.P ApplyRuleToProps 3 c off", "Z.Test.P ApplyRuleToProps 3 c on"}));
  for (const ProviderCall& call : calls) {
    EXPECT_EQ(call.owner, rules.image) << "the process's object comes first";
    EXPECT_EQ(call.data, data);
    EXPECT_EQ(call.ruleData, ruleData);
    EXPECT_EQ(call.priority, 7);
  }
  EXPECT_EQ(calls[0].mode, 0u);
  EXPECT_EQ(calls[1].mode, 2u);
  EXPECT_TRUE(Has(capture.Messages(), "Added rule Z.Test.P -> c -> off to process 1234:C:\\app.exe"));
  EXPECT_TRUE(Has(capture.Messages(), "Added rule Z.Test.P -> c -> on to process 1234:C:\\app.exe"));
  ruleData->Release();
}

TEST(AllRules, AFailedAddIsNeitherLoggedNorAnnounced) {
  ZTest::LogCapture capture;
  RulesStore rules;
  rules.Provider(kP);
  ASSERT_EQ(rules.Own(1, kP, "c", "r"), 0u);
  rules.log.Clear();
  const size_t lines = capture.Messages().size();
  EXPECT_EQ(rules.Own(1, kP, "c", "r"), 33u);
  EXPECT_EQ(rules.store->AddRule(5, kP, "c", "plug", "r", 2, rules.Data("{}"), static_cast<Z::IObject*>(nullptr), 0,
                                 false, false, 0),
            3u);
  EXPECT_EQ(rules.store->AddOrReplaceRule(1, kP, "missing", "plug", "r", 2, rules.Data("{}"),
                                          static_cast<Z::IObject*>(nullptr), 0, false, false),
            3u);
  EXPECT_TRUE(rules.log.Calls().empty());
  EXPECT_EQ(capture.Messages().size(), lines);
}

TEST(AllRules, ARuleOfAProviderThatIsNotThereIsKeptButTheDataFormsRefuseIt) {
  RulesStore rules;
  NotAProvider* notAProvider = NotAProvider::Make(nullptr);
  rules.manager->AddObject(notAProvider);
  notAProvider->Release();
  EXPECT_EQ(rules.Shared(0, "Z.Test.Missing", "c", "r"), 0u) << "the rule-data form needs no provider";
  EXPECT_EQ(rules.Outline(0), (Lines{"plug Z.Test.Missing c@9223372036854775807 r@0:production"}));
  for (const char* provider : {"Z.Test.Missing", "Z.Test.NotAProvider"}) {
    EXPECT_EQ(rules.store->AddRule(0, provider, "c", "plug", "r2", 2, rules.Data("{}"), 0, false, false, 0), 3u)
        << provider;
    EXPECT_EQ(rules.store->AddOrReplaceRule(0, provider, "c", "plug", "r", 2, rules.Data("{}"), 0, true, false), 3u)
        << provider;
  }
  EXPECT_EQ(rules.store->CountRules(), 1u);
}

TEST(AllRules, DataFormsKeepWhatTheProviderParsedFromTheData) {
  const int liveBefore = RecordedRuleData::live;
  {
    RulesStore rules;
    TestSupport::RecordingRuleProvider* provider = rules.Provider(kP);
    Z::IValue* data = rules.Data("{\"action\": \"deny\"}");
    ASSERT_EQ(rules.store->AddCategory(2, kP, "c", "plug", 40), 0u);

    EXPECT_EQ(rules.store->AddRule(2, kP, "c", "plug", "r", 1, data, 9, false, false, 77), 0u);
    EXPECT_EQ(rules.store->AddRule(2, kP, "d", "plug", "s", 2, data, 3, false, false, 77), 0u);
    EXPECT_EQ(rules.store->AddOrReplaceRule(2, kP, "c", "plug", "r", 2, data, 11, false, false), 0u);
    const std::vector<ProviderCall> calls = rules.log.Calls();
    ASSERT_EQ(rules.log.Trail(),
              (Trail{"Z.Test.P ParseRuleData 2 c r", "Z.Test.P ApplyRuleToProps 2 c r", "Z.Test.P ParseRuleData 2 d s",
                     "Z.Test.P ApplyRuleToProps 2 d s", "Z.Test.P ParseRuleData 2 c r",
                     "Z.Test.P ApplyRuleToProps 2 c r"}));
    EXPECT_EQ(calls[0].categoryPriority, 40) << "the category's priority as the layer holds it";
    EXPECT_EQ(calls[2].categoryPriority, kMax) << "a category that is not there yet";
    EXPECT_EQ(calls[0].providerArgument, kP);
    EXPECT_EQ(calls[0].plugin, "plug");
    EXPECT_EQ(calls[0].priority, 9);
    EXPECT_EQ(calls[0].mode, 1u);
    EXPECT_EQ(calls[0].data, data);
    ASSERT_NE(calls[5].ruleData, nullptr) << "the provider's rule data is announced";
    EXPECT_EQ(static_cast<RecordedRuleData*>(calls[5].ruleData)->rule, "r");
    EXPECT_EQ(rules.Outline(2), (Lines{"plug Z.Test.P c@40 r@11:production", "plug Z.Test.P d@77 s@3:production"}));

    provider->answer = [](const ProviderCall& call) { return call.call == "ParseRuleData" ? 7u : 0u; };
    rules.log.Clear();
    EXPECT_EQ(rules.store->AddRule(2, kP, "c", "plug", "t", 2, data, 0, false, false, 0), 7u);
    EXPECT_EQ(rules.store->AddOrReplaceRule(2, kP, "c", "plug", "r", 1, data, 0, false, false), 7u);
    EXPECT_EQ(rules.log.Trail(), (Trail{"Z.Test.P ParseRuleData 2 c t", "Z.Test.P ParseRuleData 2 c r"}))
        << "a refused parse adds and announces nothing";
    EXPECT_EQ(rules.store->CountRules(), 2u);
    EXPECT_EQ(RecordedRuleData::live, liveBefore + 2) << "only the kept rules hold rule data";
  }
  EXPECT_EQ(RecordedRuleData::live, liveBefore) << "the store released every rule data";
}

TEST(AllRules, AddOrReplaceRuleReplacesAddsWhenAskedAndSaysSo) {
  ZTest::LogCapture capture;
  RulesStore rules;
  rules.Provider(kP);
  Z::IValue* data = rules.Data("{}");
  ASSERT_EQ(rules.Own(4, kP, "c", "r", 1), 0u);
  EXPECT_EQ(rules.store->AddOrReplaceRule(4, kP, "c", "plug", "r", 1, data, nullptr, 1, false, false), 0u);
  EXPECT_EQ(rules.store->AddOrReplaceRule(4, kP, "c", "plug", "gone", 2, data, nullptr, 1, false, false), 3u);
  EXPECT_EQ(rules.store->AddOrReplaceRule(4, kP, "new", "plug", "n", 2, data, nullptr, 2, true, true), 0u);
  EXPECT_EQ(rules.Outline(4), (Lines{"plug Z.Test.P c@9223372036854775807 r@1:test",
                                     "plug Z.Test.P new@9223372036854775807 n@2:production"}));
  EXPECT_TRUE(Has(capture.Messages(), "Added/replaced rule Z.Test.P -> c -> r to process 1234:C:\\app.exe"));
  EXPECT_TRUE(Has(capture.Messages(), "Added/replaced rule Z.Test.P -> new -> n to process 1234:C:\\app.exe"));
}

// Layer 1 holds P {c1: s1 shared, o1 own; c2: s2 shared} and Q {c3: s3 shared}; each case edits
// it once and shows what is left.
TEST(AllRules, EditsOfProvidersCategoriesAndRulesKeepOwnRulesOnlyWhenAsked) {
  using Store = Z::Process::IAllRules;
  struct Case {
    const char* name;
    std::function<uint32_t(Store*)> edit;
    uint32_t status;
    Lines left;
  };
  const Lines all = {"plug Z.Test.P c1@9223372036854775807 s1@0:production",
                     "plug Z.Test.P c1@9223372036854775807 o1@1:production",
                     "plug Z.Test.P c2@9223372036854775807 s2@0:production",
                     "plug Z.Test.Q c3@9223372036854775807 s3@0:production"};
  const Lines ownOnly = {"plug Z.Test.P c1@9223372036854775807 o1@1:production"};
  const Lines withoutP = {all[3]};
  const Case cases[] = {
      {"remove provider, keep", [](Store* s) { return s->RemoveProvider(1, kP, true); }, 0, {all[1], all[3]}},
      {"remove provider", [](Store* s) { return s->RemoveProvider(1, kP, false); }, 0, withoutP},
      {"remove a missing provider", [](Store* s) { return s->RemoveProvider(1, "Z.Test.R", false); }, 3, all},
      {"clear layer, keep", [](Store* s) { return s->ClearLayer(1, true); }, 0, ownOnly},
      {"clear layer", [](Store* s) { return s->ClearLayer(1, false); }, 0, {}},
      {"clear an empty layer", [](Store* s) { return s->ClearLayer(2, false); }, 0, all},
      {"remove category, keep", [](Store* s) { return s->RemoveCategory(1, kP, "c1", true); }, 0,
       {all[1], all[2], all[3]}},
      {"remove category", [](Store* s) { return s->RemoveCategory(1, kP, "c2", false); }, 0, {all[0], all[1], all[3]}},
      {"remove a missing category", [](Store* s) { return s->RemoveCategory(1, kQ, "c1", false); }, 3, all},
      {"clear provider, keep", [](Store* s) { return s->ClearProvider(1, kP, true); }, 0, {all[1], all[3]}},
      {"clear a missing provider", [](Store* s) { return s->ClearProvider(1, "Z.Test.R", true); }, 3, all},
      {"clear category", [](Store* s) { return s->ClearCategory(1, kP, "c1", false); }, 0,
       {"plug Z.Test.P c1@9223372036854775807", all[2], all[3]}},
      {"clear category, keep", [](Store* s) { return s->ClearCategory(1, kP, "c1", true); }, 0,
       {all[1], all[2], all[3]}},
      {"remove an own rule, keep", [](Store* s) { return s->RemoveRule(1, kP, "c1", "o1", true); }, 0, all},
      {"remove a shared rule, keep", [](Store* s) { return s->RemoveRule(1, kP, "c1", "s1", true); }, 0,
       {all[1], all[2], all[3]}},
      {"remove an own rule", [](Store* s) { return s->RemoveRule(1, kP, "c1", "o1", false); }, 0,
       {all[0], all[2], all[3]}},
      {"remove a missing rule", [](Store* s) { return s->RemoveRule(1, kP, "c2", "o1", false); }, 3, all},
      {"add a provider twice", [](Store* s) { return s->AddProvider(1, kQ); }, 33, all},
      {"add a category twice", [](Store* s) { return s->AddCategory(1, kQ, "c3", "other", 0); }, 33, all},
      {"add a category of a new provider", [](Store* s) { return s->AddCategory(1, "Z.Test.R", "c4", "plug2", -3); }, 0,
       {all[0], all[1], all[2], all[3], "plug2 Z.Test.R c4@-3"}},
  };
  for (const Case& c : cases) {
    RulesStore rules;
    ASSERT_EQ(rules.Shared(1, kP, "c1", "s1"), 0u);
    ASSERT_EQ(rules.Own(1, kP, "c1", "o1", 1), 0u);
    ASSERT_EQ(rules.Shared(1, kP, "c2", "s2"), 0u);
    ASSERT_EQ(rules.Shared(1, kQ, "c3", "s3"), 0u);
    EXPECT_EQ(c.edit(rules.store), c.status) << c.name;
    EXPECT_EQ(rules.Outline(1), c.left) << c.name;
  }
}

TEST(AllRules, EmptiedEntriesStayOrGoAsEachEditSays) {
  RulesStore rules;
  ASSERT_EQ(rules.Shared(1, kP, "c1", "s1"), 0u);
  ASSERT_EQ(rules.Shared(1, kQ, "c3", "s3"), 0u);
  EXPECT_EQ(rules.store->RemoveRule(1, kP, "c1", "s1", false), 0u);
  EXPECT_EQ(rules.store->AddCategory(1, kP, "c1", "plug", 0), 33u) << "a rule's removal leaves its category";
  EXPECT_EQ(rules.store->RemoveCategory(1, kQ, "c3", false), 0u);
  EXPECT_EQ(rules.store->AddProvider(1, kQ), 33u) << "a category's removal leaves its provider";
  EXPECT_EQ(rules.store->ClearProvider(1, kQ, false), 0u);
  EXPECT_EQ(rules.store->AddProvider(1, kQ), 33u) << "clearing a provider leaves its entry";
  EXPECT_EQ(rules.store->RemoveProvider(1, kQ, true), 0u) << "a provider without categories goes";
  EXPECT_EQ(rules.store->AddProvider(1, kQ), 0u);
}

TEST(AllRules, EveryOperationRefusesALayerPastTheFifth) {
  RulesStore rules;
  rules.Provider(kP);
  Z::IValue* data = rules.Data("{}");
  Z::IValue* out = data;
  const uint32_t statuses[] = {
      rules.store->AddProvider(5, kP),
      rules.store->RemoveProvider(5, kP, false),
      rules.store->ClearLayer(5, false),
      rules.store->AddCategory(5, kP, "c", "plug", 0),
      rules.store->RemoveCategory(5, kP, "c", false),
      rules.store->ClearProvider(5, kP, false),
      rules.store->AddRule(5, kP, "c", "plug", "r", 2, data, nullptr, 0, false, false, 0),
      rules.store->AddRule(5, kP, "c", "plug", "r", 2, data, 0, false, false, 0),
      rules.store->AddOrReplaceRule(5, kP, "c", "plug", "r", 2, data, nullptr, 0, true, false),
      rules.store->AddOrReplaceRule(5, kP, "c", "plug", "r", 2, data, 0, true, false),
      rules.store->RemoveRule(5, kP, "c", "r", false),
      rules.store->ClearCategory(5, kP, "c", false),
      rules.store->SetRules(5, rules.Data("{\"plugins\": []}")),
      rules.store->ToValue(5, data),
      rules.store->GetRules(5, &out),
  };
  for (size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(statuses[i], 3u) << "operation " << i;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(rules.store->CountRules(), 0u);
}

TEST(AllRules, CountRulesCountsEveryLayer) {
  RulesStore rules;
  for (uint32_t layer = 0; layer < 5; ++layer) {
    for (uint32_t i = 0; i <= layer; ++i) ASSERT_EQ(rules.Own(layer, kP, "c", ("r" + std::to_string(i)).c_str()), 0u);
  }
  EXPECT_EQ(rules.store->CountRules(), 15u);
}

TEST(AllRules, ApplyWalksTheLayersInOrderOrOnlyTheNamedProvider) {
  ZTest::LogCapture capture;
  RulesStore rules;
  rules.Provider(kP);
  rules.Provider(kQ);
  // Loaded rules teach the store nothing of its process, as added ones do.
  ASSERT_EQ(rules.store->SetRules(3, rules.Data(R"({"plugins": [{"name": "plug", "rules": {"providers": [
      {"name": "Z.Test.P", "categories": [{"name": "c", "rules": [{"name": "r3", "data": {}}]}]}]}}]})")),
            0u);
  ASSERT_EQ(rules.Shared(1, kP, "c", "r1"), 0u);
  ASSERT_EQ(rules.Shared(0, kQ, "c", "q0"), 0u);
  ASSERT_EQ(rules.Shared(2, kQ, "c", "q2"), 0u);
  ASSERT_EQ(rules.store->SetRulesDumpMode(1), 0u);

  int request = 0;
  rules.log.Clear();
  EXPECT_EQ(rules.store->Apply(kP, &request, false), 0u);
  EXPECT_EQ(rules.log.Trail(), (Trail{"Z.Test.P Begin", "Z.Test.P BeginSlot 1", "Z.Test.P BeginCategory 1 c",
                                      "Z.Test.P Rule 1 c r1", "Z.Test.P EndCategory 1", "Z.Test.P BeginCategory 3 c",
                                      "Z.Test.P Rule 3 c r3", "Z.Test.P EndCategory 3", "Z.Test.P End 0"}));
  EXPECT_EQ(rules.log.Calls().front().request, &request);
  EXPECT_EQ(rules.log.Calls().front().owner, rules.image);

  rules.log.Clear();
  EXPECT_EQ(rules.store->ApplyAll(false), 0u);
  EXPECT_EQ(rules.log.Trail(),
            (Trail{"Z.Test.Q Begin", "Z.Test.Q BeginSlot 0", "Z.Test.Q BeginCategory 0 c", "Z.Test.Q Rule 0 c q0",
                   "Z.Test.Q EndCategory 0", "Z.Test.P Begin", "Z.Test.P BeginSlot 1", "Z.Test.P BeginCategory 1 c",
                   "Z.Test.P Rule 1 c r1", "Z.Test.P EndCategory 1", "Z.Test.Q BeginCategory 2 c",
                   "Z.Test.Q Rule 2 c q2", "Z.Test.Q EndCategory 2", "Z.Test.P BeginCategory 3 c",
                   "Z.Test.P Rule 3 c r3", "Z.Test.P EndCategory 3", "Z.Test.P End 0", "Z.Test.Q End 0"}));
  EXPECT_EQ(rules.log.Calls().front().request, nullptr);
}

TEST(AllRules, ApplyLogsTheProcessAndTheRulesThatApplied) {
  ZTest::LogCapture capture;
  RulesStore rules;
  TestSupport::RecordingRuleProvider* provider = rules.Provider(kP);
  provider->answer = [](const ProviderCall& call) { return call.call == "Rule" && call.rule == "bad" ? 16u : 0u; };
  ASSERT_EQ(rules.store->SetRules(0, rules.Data(R"({"plugins": [{"name": "plug", "rules": {"providers": [
      {"name": "Z.Test.P", "categories": [{"name": "c", "rules": [{"name": "a", "priority": 1, "data": {}},
      {"name": "bad", "priority": 2, "data": {}}]}, {"name": "d", "rules": [{"name": "b", "data": {}}]}]}]}}]})")),
            0u);
  EXPECT_EQ(rules.store->Apply(nullptr, nullptr, false), 0u);
  EXPECT_EQ(rules.store->Apply(nullptr, nullptr, false), 0u);
  Trail lines;
  for (const std::string& message : capture.Messages()) {
    if (message.find("(AllRules) Apply") == 0 || message.find(" rules") != std::string::npos) lines.push_back(message);
  }
  EXPECT_EQ(lines, (Trail{"(AllRules) Apply rules 0:", "1234:C:\\app.exe has 2 rules",
                          "(AllRules) Apply rules 1234:C:\\app.exe", "1234:C:\\app.exe has 2 rules"}))
      << "the pid is learnt at the end of the first Apply; a failed rule is not counted";
}

TEST(AllRules, ApplyForAProcessWithoutPidLogsNoCount) {
  RulesStoreOptions options;
  options.pid = 0;
  options.path = nullptr;
  RulesStore rules(options);
  ZTest::LogCapture capture;
  EXPECT_EQ(rules.store->ApplyAll(false), 0u);
  EXPECT_EQ(capture.Messages(), (Trail{"(AllRules) Apply rules 0:"}));
}

// The dump: the store's own mode when set, else the process manager's; 2 dumps.
TEST(AllRules, ApplyDumpsTheFiveLayersWhenEitherModeSaysSo) {
  struct Case {
    uint32_t storeMode;
    bool manager;
    uint32_t managerMode;
    bool dumped;
  } const cases[] = {{0, true, 2, true},  {0, true, 0, false}, {0, true, 1, false}, {0, false, 0, false},
                     {2, true, 0, true},  {2, false, 0, true}, {1, true, 2, false}, {3, true, 2, false}};
  for (const Case& c : cases) {
    const std::string name = "store " + std::to_string(c.storeMode) + ", manager " +
                             (c.manager ? std::to_string(c.managerMode) : "none");
    RulesStoreOptions options;
    options.processManager = c.manager;
    RulesStore rules(options);
    rules.Provider(kP);
    if (c.manager) rules.processManager->SetU32Setting(c.managerMode);
    ASSERT_EQ(rules.store->SetRulesDumpMode(c.storeMode), 0u);
    EXPECT_EQ(rules.store->GetRulesDumpMode(), c.storeMode);
    ASSERT_EQ(rules.Own(1, kP, "c", "r", 4), 0u);
    ASSERT_EQ(rules.Shared(4, kP, "d", "s", 2, rules.Data("{\"y\": [1, 2]}")), 0u);

    ZTest::LogCapture capture;
    EXPECT_EQ(rules.store->ApplyAll(false), 0u);
    const std::vector<std::string> messages = capture.Messages();
    const std::vector<std::string> tags = capture.Tags();
    const std::string head = "\nPROCESS 1234:C:\\app.exe RULES:\n";
    std::vector<size_t> dumps;
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].find(head) == 0) dumps.push_back(i);
    }
    ASSERT_EQ(dumps.size(), c.dumped ? 1u : 0u) << name;
    if (!c.dumped) continue;
    EXPECT_EQ(tags[dumps[0]], "Z.Policy");
    EXPECT_EQ(capture.Levels()[dumps[0]], 3u);
    ZTest::Held dumped;
    ASSERT_EQ(dumped->ReadJSON(messages[dumps[0]].substr(head.size()).c_str()), 0u) << name;
    ZTest::Held expected;
    const char* names[] = {"high", "persistent", "sdk", "integrator", "low"};
    for (uint32_t layer = 0; layer < 5; ++layer) {
      ASSERT_EQ(rules.store->ToValue(layer, expected->Member(names[layer])), 0u);
    }
    EXPECT_TRUE(Z::Value::Equal(dumped.get(), expected.get())) << messages[dumps[0]];
  }
}

TEST(AllRules, ApplyAllAndWriteShortNamesPublishesTheShortNamesAfterTheWalk) {
  RulesStore rules;
  rules.Provider(kP)->answer = [&rules](const ProviderCall& call) {
    if (call.call == "End") {
      EXPECT_TRUE(rules.shortNames->Writes().empty()) << "the walk comes first";
    }
    return 0u;
  };
  ASSERT_EQ(rules.Own(2, kP, "c", "r"), 0u);
  rules.log.Clear();
  EXPECT_EQ(rules.store->ApplyAllAndWriteShortNames(7, true), 0u) << "the layer is not used";
  EXPECT_EQ(rules.log.Trail().size(), 6u) << "all layers were applied";
  EXPECT_EQ(rules.shortNames->Writes(), (std::vector<bool>{true}));

  RulesStoreOptions options;
  options.shortNames = false;
  RulesStore without(options);
  EXPECT_EQ(without.store->ApplyAllAndWriteShortNames(0, false), 0u) << "no service, no write";
}

TEST(AllRules, AttachBindsTheStoreToItsManagerAndItsProcess) {
  RulesStore rules;
  EXPECT_EQ(rules.store->GetObjectManager(), rules.manager);
  EXPECT_EQ(rules.store->GetOwnerObject(), rules.image);
  auto* object = dynamic_cast<Z::IObject*>(rules.store);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetOwner(), rules.manager) << "its owner in the object model is the manager";
  EXPECT_STREQ(object->GetClassId(), "Z.Process.AllRules");
}

TEST(AllRules, AProviderMayReadTheStoreWhileItIsApplied) {
  RulesStore rules;
  uint64_t counted = 0;
  uint32_t written = 1;
  rules.Provider(kP)->answer = [&](const ProviderCall& call) {
    if (call.call != "Rule") return 0u;
    counted = rules.store->CountRules();
    Z::IValue* document = nullptr;
    written = rules.store->GetRules(call.layer, &document);
    if (document != nullptr) document->Release();
    return 0u;
  };
  ASSERT_EQ(rules.Own(3, kP, "c", "r"), 0u);
  EXPECT_EQ(rules.store->ApplyAll(false), 0u);
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(written, 0u);
}

// Allocations on the POLICY heap while a store is made; the first fails when `shared` is false
// (the one block for the five layers), and after `made` more every later one fails.
std::vector<size_t> PolicyBlocksOfAStore(bool shared, uint64_t made, Z::IObject** store) {
  Platform::HANDLE policy = Z::ZMem::Heap(Z::ZMem::kPolicy).heap;
  auto sizes = std::make_shared<std::vector<size_t>>();
  Platform::HeapFaults::FailAllocationsWhen([=](Platform::HANDLE heap, size_t bytes) {
    if (heap != policy) return false;
    sizes->push_back(bytes);
    if (sizes->size() == 1) return !shared;
    return sizes->size() > made + 1;
  });
  *store = Z::Process::AllRules::Create(nullptr);
  Platform::HeapFaults::Reset();
  return *sizes;
}

// The five layers share one block.
TEST(AllRules, MakesItsFiveLayersInOneBlock) {
  Z::IObject* made = nullptr;
  EXPECT_EQ(PolicyBlocksOfAStore(true, 0, &made).size(), 1u);
  ASSERT_NE(made, nullptr);
  auto* store = dynamic_cast<Z::Process::IAllRules*>(made);
  for (uint32_t layer = 0; layer < 5; ++layer) EXPECT_EQ(store->ClearLayer(layer, false), 0u) << layer;
  EXPECT_EQ(made->Release(), 0u);
}

// Without the one block each layer takes its own: a store whose last three layers could not be
// made answers 3 for them and works on the others.
TEST(AllRules, ALayerThatCouldNotBeMadeStaysMissing) {
  Z::IObject* made = nullptr;
  EXPECT_EQ(PolicyBlocksOfAStore(false, 2, &made).size(), 6u);
  ASSERT_NE(made, nullptr);
  auto* store = dynamic_cast<Z::Process::IAllRules*>(made);
  TestSupport::ProviderCallLog log;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  auto* provider = TestSupport::RecordingRuleProvider::Make(nullptr, kP, &log);
  manager->AddObject(provider);
  ASSERT_EQ(store->Attach(manager, nullptr), 0u);
  Z::IValue* data = Z::Value::New();
  for (uint32_t layer = 0; layer < 5; ++layer) {
    EXPECT_EQ(store->AddRule(layer, kP, "c", "plug", "r", 2, data, nullptr, 0, false, true, 0), layer < 2 ? 0u : 3u);
  }
  EXPECT_EQ(store->ClearLayer(2, false), 3u);
  EXPECT_EQ(store->ToValue(4, data), 3u);
  EXPECT_EQ(store->CountRules(), 2u);
  log.Clear();
  EXPECT_EQ(store->ApplyAll(false), 0u);
  EXPECT_EQ(log.Trail().size(), 9u) << "two layers of one rule each, with begin and end";
  data->Release();
  EXPECT_EQ(made->Release(), 0u);
  manager->RemoveAll();
  provider->Release();
  manager->Release();
}

TEST(AllRules, TheEndOfTheStoreReleasesWhatItsRulesHold) {
  const int liveBefore = RecordedRuleData::live;
  Z::IValue* data = Z::Value::New();
  {
    RulesStore rules;
    RecordedRuleData* ruleData = NewRuleData("r");
    ASSERT_EQ(rules.store->AddRule(0, kP, "c", "plug", "shared", 2, data, ruleData, 0, false, true, 0), 0u);
    ASSERT_EQ(rules.store->AddRule(3, kP, "c", "plug", "own", 2, data, ruleData, 0, false, false, 0), 0u);
    ruleData->Release();
    EXPECT_EQ(data->AddRef(), 3u) << "the shared rule holds the caller's value itself";
    data->Release();
  }
  EXPECT_EQ(RecordedRuleData::live, liveBefore);
  EXPECT_EQ(data->Release(), 0u);
}

}  // namespace
