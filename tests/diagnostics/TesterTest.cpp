/*
 * Runs Tester against a real policy store and integrator layer, with a fake hub that writes down
 * each registration it is asked for. TesterHost puts these objects in one manager and adds the
 * tester last; a test then calls the tester directly and checks one of three traces: the hub's
 * trail, the rule document of the layer, or the captured log lines. The lifecycle test calls
 * PreStart, Start, PostStart and then PreStop, while the rule and callback tests use a tester that
 * was not started. Status 0 means success throughout.
 */
#include "diagnostics/Tester.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cx/Logger.h"
#include "hub/IOperationManager.h"
#include "hub/Operation.h"
#include "policy/AllRules.h"
#include "policy/LayerRules.h"
#include "sdk/EventCommon.h"
#include "sdk/IEventManager.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/RecordingRuleProvider.h"
#include "tests/support/LogScope.h"
#include "values/IValue.h"

namespace ZTest {
namespace {

using Lines = std::vector<std::string>;
using TestSupport::LogScope;
using Z::Util::Tester;

// The hub and the event bus as the tester sees them: every registration is noted, in order.
class FakeHub final : public Z::Object<FakeHub, Z::QB::IOperationManager, Z::Events::IManager> {
 public:
  // Differs from "Z.QB.OperationManager", the name TesterHost gives its rule provider, since both
  // objects sit in one manager.
  static constexpr const char* kClassId = "Z.Test.Hub";
  // Grows until a test clears it; the lifecycle test does so between start and stop to compare
  // each half as a whole.
  Lines trail;

  // The three operation calls and Raise leave no line in the trail, so it holds registrations
  // alone.
  uint32_t OnFilter(const Z::QB::DriverRecord*, uint64_t, bool, uint32_t, bool, uint64_t*) override { return 0; }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnLogOperation(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t RegisterFilterHandler(const char* o, const char* f) override { return Note("+filter", o, f); }
  uint32_t UnregisterFilterHandler(const char* o, const char* f) override { return Note("-filter", o, f); }
  uint32_t RegisterNotificationHandler(const char* o, const char* f) override { return Note("+notification", o, f); }
  uint32_t UnregisterNotificationHandler(const char* o, const char* f) override { return Note("-notification", o, f); }
  uint32_t RegisterProcessInterceptor(const char* o) override { return Note("+process", o, ""); }
  uint32_t UnregisterProcessInterceptor(const char* o) override { return Note("-process", o, ""); }
  uint32_t RegisterDLLInterceptorHandler(const char* o) override { return Note("+dll", o, ""); }
  uint32_t UnregisterDLLInterceptorHandler(const char* o) override { return Note("-dll", o, ""); }
  // The mask is written in decimal before the pattern: mask 255 with "**" gives "+event
  // Z.Util.Tester 255 **".
  uint32_t Register(const char* o, uint32_t mask, const char* p) override {
    return Note("+event", o, std::to_string(mask) + " " + p);
  }
  uint32_t Unregister(const char* o, uint32_t mask, const char* p) override {
    return Note("-event", o, std::to_string(mask) + " " + p);
  }
  uint32_t Raise(Z::IObject*) override { return 0; }

 private:
  // An empty name adds no trailing blank, so a process interceptor reads "+process Z.Util.Tester".
  // The result is 0 in every case, so the fake never makes the tester take a failure path.
  uint32_t Note(const std::string& what, const char* object, const std::string& name) {
    trail.push_back(what + " " + object + (name.empty() ? "" : " " + name));
    return 0;
  }
};

// The tester beside the policy store and its integrator layer, and optionally the fake hub.
class TesterHost {
 public:
  // Without the hub or the layer the matching pointers stay null, and the destructor relies on
  // that to know what to undo.
  explicit TesterHost(bool withHub = true, bool withLayer = true)
      : manager_(Z::ObjectManager::Make(nullptr)), tester_(Tester::Make(nullptr)) {
    if (withHub) {
      hub_ = FakeHub::Make(nullptr);
      manager_->AddObject(hub_);
    }
    if (withLayer) {
      // The hub's rule provider takes the rule; a stand-in under its name here.
      provider_ = TestSupport::RecordingRuleProvider::Make(nullptr, "Z.QB.OperationManager", nullptr);
      manager_->AddObject(provider_);
      store_ = Z::Policy::AllRules::Create();
      layer_ = Z::Policy::IntegratorRules::Factory(nullptr);
      manager_->AddObject(store_);
      manager_->AddObject(layer_);
      // The store has to run before the layer's PostStart; the destructor undoes the two in the
      // opposite order.
      EXPECT_EQ(store_->Start(), 0u);
      auto* plugin = Z::QueryInterface<Z::IPlugin>(layer_);
      EXPECT_EQ(plugin->PostStart(), 0u);
      // QueryInterface handed out a reference of its own, so it is given back here while layer_
      // keeps the host's.
      plugin->Release();
    }
    manager_->AddObject(tester_);
  }
  // The layer gets PreStop while the store still runs. The manager is emptied before the host
  // drops its own references, and the manager itself goes last.
  ~TesterHost() {
    if (layer_ != nullptr) {
      auto* plugin = Z::QueryInterface<Z::IPlugin>(layer_);
      plugin->PreStop();
      plugin->Release();
      store_->Stop();
    }
    manager_->RemoveAll();
    tester_->Release();
    if (layer_ != nullptr) layer_->Release();
    if (store_ != nullptr) store_->Release();
    if (hub_ != nullptr) hub_->Release();
    if (provider_ != nullptr) provider_->Release();
    manager_->Release();
  }
  TesterHost(const TesterHost&) = delete;
  TesterHost& operator=(const TesterHost&) = delete;

  Tester& Get() { return *tester_; }
  // Needs a host built with the hub; otherwise this dereferences null.
  FakeHub& Hub() { return *hub_; }
  // The rule data of the integrator layer's rules, in order.
  std::vector<Z::IValue*> RuleData(Z::IValue*& document) {
    auto* layer = Z::QueryInterface<Z::Policy::IIntegratorRules>(layer_);
    document = nullptr;
    layer->GetRules(&document);
    layer->Release();
    std::vector<Z::IValue*> found;
    if (document != nullptr) Collect(document, found);
    return found;
  }

 private:
  // Walks depth first and takes an object with a "conditions" member for a rule. The walk goes on
  // inside a rule too, so a nested one would follow its parent; plain values end the recursion.
  static void Collect(Z::IValue* value, std::vector<Z::IValue*>& found) {
    if (value->IsObject()) {
      if (value->HasMember("conditions")) found.push_back(value);
      for (int32_t i = 0; i < value->MemberCount(); ++i) Collect(value->MemberValue(i), found);
    } else if (value->IsArray()) {
      for (int32_t i = 0; i < value->ArrayCount(); ++i) Collect(value->Element(i), found);
    }
  }

  Z::ObjectManager* manager_;
  Tester* tester_;
  FakeHub* hub_ = nullptr;
  TestSupport::RecordingRuleProvider* provider_ = nullptr;
  Z::Policy::AllRules* store_ = nullptr;
  Z::IObject* layer_ = nullptr;
};

std::string Text(const Z::IValue* value) {
  if (value == nullptr || !value->IsValid()) return "<none>";
  if (value->IsString()) return value->GetString("");
  if (value->IsInt()) return std::to_string(value->GetInt(0));
  if (value->IsArray()) {
    std::string text;
    for (int32_t i = 0; i < value->ArrayCount(); ++i) text += (i ? "," : "") + Text(value->Element(i));
    return "[" + text + "]";
  }
  return "<other>";
}

// The other rule tests take their expected names from RuleName itself, so this is the one place
// that holds the literal text. A default TestRule supplies all the values in it.
TEST(TesterRule, NameKeepsItsShape) {
  EXPECT_EQ(std::string(Tester::RuleName(Tester::TestRule{}).c_str()),
            "tester_type(filter)_class(1)_operation(1)_optype(pre)_actions(1_procmatch(true)_opmatch(true)");
}

TEST(TesterLifecycle, RegistersAtStartAndUndoesInReverseAtStop) {
  TesterHost host;
  Tester& tester = host.Get();
  EXPECT_EQ(tester.PreStart(), 0u);
  EXPECT_EQ(tester.Start(), 0u);
  EXPECT_EQ(tester.PostStart(), 0u);
  // The whole list is compared, so an extra, missing or reordered registration fails.
  EXPECT_EQ(host.Hub().trail, (Lines{"+filter Z.Util.Tester **", "+notification Z.Util.Tester **",
                                     "+event Z.Util.Tester 255 **", "+process Z.Util.Tester", "+dll Z.Util.Tester"}));
  Z::IValue* document = nullptr;
  EXPECT_EQ(host.RuleData(document).size(), 1u);
  document->Release();

  host.Hub().trail.clear();
  EXPECT_EQ(tester.PreStop(), 0u);
  // The event registration goes first although it came third at start; the other four go in the
  // exact reverse of their start order.
  EXPECT_EQ(host.Hub().trail, (Lines{"-event Z.Util.Tester 255 **", "-dll Z.Util.Tester", "-process Z.Util.Tester",
                                     "-notification Z.Util.Tester **", "-filter Z.Util.Tester **"}));
  EXPECT_TRUE(host.RuleData(document).empty());
  // A layer without rules may give no document at all, hence the null check.
  if (document != nullptr) document->Release();
}

TEST(TesterLifecycle, WithoutHubOrLayerStartStillSucceeds) {
  // Opened before the host is built, so an error logged during construction would count as well.
  LogScope log(CX::Log::kError);
  TesterHost host(false, false);
  EXPECT_EQ(host.Get().PreStart(), 0u);
  EXPECT_EQ(host.Get().PostStart(), 0u);
  EXPECT_EQ(host.Get().PreStop(), 0u);
  EXPECT_EQ(log.With("Failed to get interface Z.Policy.IIntegratorRules").size(), 2u);
  // Comes after the log count, so whatever this failing call logs cannot change the expected 2.
  // Status 3 is the answer when there is no layer to take the rule.
  EXPECT_EQ(host.Get().AddTestRule(Tester::TestRule{}), 3u);
}

// One row of the table: the settings, the condition member that must hold the handler name, the
// one that must be missing, and the actions as Text writes them.
struct RuleCase {
  const char* name;
  Tester::TestRule rule;
  const char* nameMember;
  const char* absentMember;
  const char* actions;
};

TEST(TesterRule, DataCarriesTheConditionOfTheSettings) {
  // Actions are a bit mask that the rule lists bit by bit: 5 is 1 + 4 and gives [1,4]. The top bit
  // of a 64-bit mask reads as a signed number, so 0x8000000000000002 gives 2 and
  // -9223372036854775808. A mask of 0 leaves no list at all.
  const RuleCase cases[] = {
      {"default", Tester::TestRule{}, "filter_name", "notification_name", "[1]"},
      {"notification", Tester::TestRule{.type = "notification", .actions = 5}, "notification_name", "filter_name",
       "[1,4]"},
      {"high bit", Tester::TestRule{.operationId = 7, .actions = 0x8000000000000002}, "filter_name",
       "notification_name", "[2,-9223372036854775808]"},
      {"no actions", Tester::TestRule{.actions = 0}, "filter_name", "notification_name", "<none>"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so the count of one rule below cannot include a rule of the case
    // before.
    TesterHost host;
    ASSERT_EQ(host.Get().AddTestRule(c.rule), 0u);
    Z::IValue* document = nullptr;
    const std::vector<Z::IValue*> rules = host.RuleData(document);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(Text(rules[0]->Member("type")), c.rule.type);
    const Z::IValue* condition = rules[0]->Member("conditions")->Element(0);
    ASSERT_NE(condition, nullptr);
    const std::string ruleName = Tester::RuleName(c.rule).c_str();
    EXPECT_EQ(Text(condition->Member("name")), ruleName);
    EXPECT_EQ(Text(condition->Member("status")), "production");
    EXPECT_EQ(Text(condition->Member("operationclass_id")), std::to_string(c.rule.operationClassId));
    EXPECT_EQ(Text(condition->Member("operation_id")), std::to_string(c.rule.operationId));
    EXPECT_EQ(Text(condition->Member("operation_type")), "pre");
    EXPECT_EQ(Text(condition->Member("expr")), "true");
    EXPECT_EQ(Text(condition->Member(c.nameMember)), "Z.Util.Tester#" + ruleName);
    EXPECT_FALSE(condition->HasMember(c.absentMember));
    EXPECT_EQ(Text(condition->Member("actions")), c.actions);
    // `rules` and `condition` point into the document and are dead from here on.
    document->Release();
    // The same settings that added the rule are enough to find and remove it.
    EXPECT_EQ(host.Get().RemoveTestRule(c.rule), 0u);
  }
}

// Equal settings give an equal rule name, and the second add is refused with 33 instead of
// replacing or doubling the rule.
TEST(TesterRule, SecondAddFailsAndLeavesOneRule) {
  TesterHost host;
  ASSERT_EQ(host.Get().AddTestRule(Tester::TestRule{}), 0u);
  EXPECT_EQ(host.Get().AddTestRule(Tester::TestRule{}), 33u);
  Z::IValue* document = nullptr;
  EXPECT_EQ(host.RuleData(document).size(), 1u);
  document->Release();
}

// Every call-back answers 0, writes one line, and touches no output but the trigger-event flag.
TEST(TesterCallbacks, LogEveryCallWithItsArguments) {
  // The callbacks are called directly, so neither hub nor layer is needed.
  TesterHost host(false, false);
  Tester& tester = host.Get();
  const TestSupport::BuiltRecord record = TestSupport::RecordBuilder().Class(1).Id(1).Pre().Build();
  Z::QB::Operation operation(record.Record(), record.Size());
  LogScope log;

  // Start values other than 0 show both that the call leaves them alone and that the log prints
  // the right one; 0x30 appears there as 48.
  uint32_t verdict = 2, state = 1;
  uint64_t flags = 0x30;
  EXPECT_EQ(tester.OnFilter("custom", "Z.Util.Tester#rule", &operation, true, 3, false, 7, 5, 2, &verdict, &state,
                            &flags),
            0u);
  EXPECT_EQ(verdict, 2u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(flags, 0x30u);
  EXPECT_EQ(tester.OnNotification("c", "n", &operation, 4), 0u);

  uint32_t mode = 1;
  bool triggerLog = false, triggerEvent = false;
  EXPECT_EQ(tester.OnProcessStart(&operation, nullptr, false, &mode, &verdict, &state, &triggerLog, &triggerEvent), 0u);
  EXPECT_TRUE(triggerEvent);
  EXPECT_FALSE(triggerLog);
  // Reset so that OnLoadDLL has to set the flag itself.
  triggerEvent = false;
  EXPECT_EQ(tester.OnLoadDLL(&operation, nullptr, true, &mode, &verdict, &state, &triggerLog, &triggerEvent), 0u);
  EXPECT_TRUE(triggerEvent);
  EXPECT_EQ(tester.OnProcessStop(4321), 0u);

  Z::IObject* event = Z::Events::EventCommon::Create(nullptr);
  static_cast<Z::Events::EventCommon*>(event)->Set(99, "SESSION", "demo.hello", 4);
  EXPECT_EQ(tester.OnEvent(event), 0u);
  event->Release();
  // A null event is accepted but writes nothing: the check below wants exactly one "OnEvent : "
  // line, and the call before made it.
  EXPECT_EQ(tester.OnEvent(nullptr), 0u);

  const std::pair<const char*, const char*> expected[] = {
      {"OnFilter : ",
       "OnFilter : szCustomName = custom, szName = Z.Util.Tester#rule, pOperation = 1|1|1, bBlockingIsEnabled = "
       "true, nThreadIndex = 3, bIsLowPriorityThread = false, nConditionID = 7, nConditionActions = 5, "
       "nConditionMode = 2, *pnVerdictResult = 2, H*pnVerdictState = 1, *pnFilterFlags = 48"},
      {"OnNotification : ", "OnNotification : szCustomName = c, szName = n, pOperation = 1|1|1, nThreadIndex = 4, "},
      {"OnProcessStart : ",
       "OnProcessStart : pOperation = 1|1|1, bBlockingIsEnabled = false, *pnMode = 1, *pnVerdictResult = 2, "
       "*pnVerdictState = 1, *pbTriggerLog = false, *pbTriggerEvent = true"},
      {"OnLoadDLL : ",
       "OnLoadDLL : pOperation = 1|1|1, bBlockingIsEnabled = true, *pnMode = 1, *pnVerdictResult = 2, "
       "*pnVerdictState = 1, pbTriggerLog = false, *pbTriggerEvent = true"},
      {"OnProcessStop : ", "OnProcessStop : nPID = 4321"},
      {"OnEvent : ", "OnEvent : UTCTimestamp = 99, SessionID() = SESSION, Level = 4, Type = demo.hello"},
  };
  for (const auto& [prefix, text] : expected) {
    const Lines lines = log.With(prefix);
    // Stops the test before lines[0] is read from an empty list. The text is searched for within
    // the line, so a log prefix around it does no harm.
    ASSERT_EQ(lines.size(), 1u) << prefix;
    EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
  }
}

// The trigger-event flag must not depend on the log level. The null operation also shows that the
// call gets by without a record when nothing is written.
TEST(TesterCallbacks, BelowInformationNothingIsWrittenButTheFlagIsSet) {
  TesterHost host(false, false);
  LogScope log(CX::Log::kWarning);
  uint32_t mode = 0, verdict = 0, state = 0;
  bool triggerLog = false, triggerEvent = false;
  EXPECT_EQ(host.Get().OnProcessStart(nullptr, nullptr, true, &mode, &verdict, &state, &triggerLog, &triggerEvent),
            0u);
  EXPECT_TRUE(triggerEvent);
  EXPECT_TRUE(log.With("OnProcessStart").empty());
}

}  // namespace
}  // namespace ZTest
