/*
 * Runs the process and DLL allow/deny lists through one set of typed tests, since both decide
 * alike and differ mainly in their interceptor call and hub registration. A decision test
 * configures the list, has it parse rules into rule data, puts them in the rule store of an image
 * object, and calls the interceptor. The outputs are then checked together with the log, because
 * the walk's log lines are what show which rules decided. In the outputs, result 1 is allow, 2 is
 * deny and 0 is no verdict, while state is 1 once a rule has decided. The last test starts both
 * lists in the SDK with a fake hub.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub/IOperationManager.h"
#include "policy/DLLWBList.h"
#include "policy/IConfigs.h"
#include "policy/ProcessWBList.h"
#include "process/IAllRules.h"
#include "process/Image.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ISDK.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "tests/policy/ConfigsTestSupport.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/SDKTestPlugins.h"
#include "tests/support/PrivateHeapFaults.h"
#include "tests/support/QuietPlugin.h"
#include "tests/support/RecordingRuleProvider.h"

namespace {

using ZTest::Held;
using Lines = std::vector<std::string>;

// The operation hub as the lists meet it: it notes each registration call and answers `answer`.
class FakeHub final : public TestSupport::QuietPlugin<FakeHub, Z::QB::IOperationManager> {
 public:
  static constexpr const char* kClassId = "Z.QB.OperationManager";
  // The three event calls answer 0 and leave no note, so `calls` holds nothing but registrations
  // and removals.
  uint32_t OnFilter(const Z::QB::DriverRecord*, uint64_t, bool, uint32_t, bool, uint64_t*) override { return 0; }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnLogOperation(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t RegisterFilterHandler(const char* o, const char*) override { return Note("filter+", o); }
  uint32_t UnregisterFilterHandler(const char* o, const char*) override { return Note("filter-", o); }
  uint32_t RegisterNotificationHandler(const char* o, const char*) override { return Note("note+", o); }
  uint32_t UnregisterNotificationHandler(const char* o, const char*) override { return Note("note-", o); }
  uint32_t RegisterProcessInterceptor(const char* o) override { return Note("process+", o); }
  uint32_t UnregisterProcessInterceptor(const char* o) override { return Note("process-", o); }
  uint32_t RegisterDLLInterceptorHandler(const char* o) override { return Note("dll+", o); }
  uint32_t UnregisterDLLInterceptorHandler(const char* o) override { return Note("dll-", o); }

  // Notes in the order the calls came; tests compare the whole vector, so an extra, missing or
  // swapped call fails them.
  Lines calls;
  uint32_t answer = 0;

 private:
  // Notes the call before answering, so a refused registration is in `calls` too. The object name
  // must not be null, as it is appended to a string: "process+" with "Z.Process.WBList" gives
  // "process+ Z.Process.WBList".
  uint32_t Note(const char* what, const char* object) {
    calls.push_back(std::string(what) + " " + object);
    return answer;
  }
};

// The interceptor call of each list, and what the other kind of list is.
struct ProcessKind {
  using List = Z::Process::WBList;
  using Other = Z::DLL::WBList;
  // Must match the text FakeHub::Note builds, character for character.
  static constexpr const char* kRegistered = "process+ Z.Process.WBList";
  static constexpr const char* kRemoved = "process- Z.Process.WBList";
  // Gives both lists' interceptor calls one signature, so the fixture's Decide is written once.
  // The driver record is null: the lists have to decide from the object and its rules alone.
  static uint32_t Intercept(List* list, Z::IObject* object, uint32_t* mode, uint32_t* result, uint32_t* state,
                            bool* log, bool* event) {
    return list->OnProcessStart(nullptr, object, true, mode, result, state, log, event);
  }
};
struct DLLKind {
  using List = Z::DLL::WBList;
  using Other = Z::Process::WBList;
  static constexpr const char* kRegistered = "dll+ Z.DLL.WBList";
  static constexpr const char* kRemoved = "dll- Z.DLL.WBList";
  static uint32_t Intercept(List* list, Z::IObject* object, uint32_t* mode, uint32_t* result, uint32_t* state,
                            bool* log, bool* event) {
    return list->OnLoadDLL(nullptr, object, false, mode, result, state, log, event);
  }
};

// What an interceptor call answered.
struct Answer {
  // The call's return value; the fields below are its output arguments.
  uint32_t status;
  uint32_t mode;
  uint32_t result;
  uint32_t state;
  bool log;
  bool event;
};

// One rule of a test: its layer, name, "action" text (null for no "action") and mode.
struct RuleSpec {
  // A store has five layers, 0 to 4, and the walk takes them in that order.
  uint32_t layer;
  const char* name;
  const char* action;
  uint32_t mode;
  int64_t priority = 0;
};

// A list and the other one in an object manager, and a process (or image) object with its rule
// store.
template <typename Kind>
class WBLists : public ::testing::Test {
 protected:
  using List = typename Kind::List;
  using Other = typename Kind::Other;

  // store_ is queried from image_, which works only because image_ is declared, and so
  // initialised, before it. The store is attached to the manager before any walk, and both lists
  // are started but not post-started, as there is no hub here: decisions do not need one.
  WBLists()
      : manager_(Z::ObjectManager::Make(nullptr)),
        list_(List::Create()),
        other_(Other::Create()),
        image_(Z::Image::Image::Create(nullptr)),
        store_(Z::QueryInterface<Z::Process::IAllRules>(image_)) {
    manager_->AddObject(list_);
    manager_->AddObject(other_);
    store_->Attach(manager_, image_);
    list_->Start();
    other_->Start();
  }
  // Drops the store and its image first, then empties the manager, and only then gives up the
  // fixture's own references to the lists. The manager goes last, because RemoveAll is still
  // called on it.
  ~WBLists() override {
    store_->Release();
    image_->Release();
    manager_->RemoveAll();
    other_->Release();
    list_->Release();
    manager_->Release();
  }

  // A failed ASSERT in this helper leaves only the helper; the test that called it runs on with
  // the failure recorded.
  void Configure(const std::string& json) {
    Held config(ZTest::Json(json));
    ASSERT_EQ(list_->UpdateConfig(config.get()), 0u);
  }
  // Adds a rule under `provider`, its data parsed by `parser`, as the policy store copies it.
  void Rule(const RuleSpec& rule, const char* provider = List::kClassId, Z::Policy::IRuleProvider* parser = nullptr) {
    // A caller may name another parser than the provider the rule is filed under, which is how a
    // rule with foreign rule data is made.
    if (parser == nullptr) parser = list_;
    // The action is pasted into the JSON unescaped, so it must hold no quote or backslash.
    Held data(ZTest::Json(rule.action == nullptr ? std::string("{}")
                                                 : std::string(R"({"action": ")") + rule.action + "\"}"));
    // Stays null for an action the parser does not know. The rule is added all the same, without
    // rule data.
    Z::IObject* ruleData = nullptr;
    ASSERT_EQ(parser->ParseRuleData(rule.layer, data.get(), provider, "plug", "cat", 0, rule.name, rule.priority,
                                    rule.mode, &ruleData),
              0u);
    // Added as a shared rule that does not replace one of the same name, in a category of the
    // highest priority.
    ASSERT_EQ(store_->AddRule(rule.layer, provider, "cat", "plug", rule.name, rule.mode, data.get(), ruleData,
                              rule.priority, false, true, INT64_MAX),
              0u);
    if (ruleData != nullptr) ruleData->Release();
  }
  // The trigger flags start as given, to show whether the call touched them.
  Answer Decide(Z::IObject* object = nullptr, bool flagsBefore = false) {
    // 77 is none of the expected answers, so an output the call forgot to write shows up as 77.
    Answer answer{0, 77, 77, 77, flagsBefore, flagsBefore};
    // A null object stands for the fixture's image, so this helper cannot pass null on to the
    // list.
    answer.status = Kind::Intercept(list_, object != nullptr ? object : image_, &answer.mode, &answer.result,
                                    &answer.state, &answer.log, &answer.event);
    return answer;
  }
  // The process walk's lines for rules that decided.
  static Lines Decisions(const ZTest::LogCapture& log) {
    // A rule that decides answers 29 to the walk, which logs it as an error; that line is the only
    // trace of which rule it was.
    Lines decided;
    for (const std::string& line : log.Errors()) {
      if (line.find("OnApplyRulesRule(") != std::string::npos) decided.push_back(line);
    }
    return decided;
  }
  // How often the store walked its rules.
  static size_t Walks(const ZTest::LogCapture& log) {
    // Finding the text at position 0 makes this a prefix test, so a line that merely contains it
    // is not counted.
    const Lines messages = log.Messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& line) { return line.rfind("(AllRules) Apply rules", 0) == 0; });
  }
  // The whole line the walk logs, for example "(AllRules) OnApplyRulesRule(Z.Process.WBList:cat:d)
  // failed with error 29" for rule "d" of the process list.
  static std::string Decided(const char* rule) {
    return std::string("(AllRules) OnApplyRulesRule(") + List::kClassId + ":cat:" + rule + ") failed with error 29";
  }

  // The fixture holds a reference to each of these and releases it in the destructor. Keep image_
  // above store_: the constructor relies on this order.
  Z::ObjectManager* manager_;
  List* list_;
  Other* other_;
  Z::IObject* image_;
  Z::Process::IAllRules* store_;
};

using Kinds = ::testing::Types<ProcessKind, DLLKind>;
// Makes the suites read WBLists/Process and WBLists/DLL instead of a bare index. A further kind
// would need a branch of its own here, or it would be called DLL as well.
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, ProcessKind> ? "Process" : "DLL";
  }
};
TYPED_TEST_SUITE(WBLists, Kinds, KindNames);

TYPED_TEST(WBLists, DecideByTheDefaultAndTheRulesWithTheOppositeAction) {
  // One configuration with its rules, and the answer expected. `decided` names the rules that
  // decided, in walk order.
  struct Case {
    const char* title;
    const char* config;
    std::vector<RuleSpec> rules;
    // The mode of the last rule that decided, or 2 when none did.
    uint32_t mode;
    uint32_t result;
    uint32_t state;
    std::vector<const char*> decided;
  };
  const char* allow = R"({"default_verdict_result": "allow"})";
  const char* deny = R"({"default_verdict_result": "deny"})";
  const char* notset = R"({"default_verdict_result": "notset"})";
  // Under a default of allow only "deny" rules decide, and the reverse. A deciding rule ends its
  // own layer but not the walk, and the last one sets the mode: "first" (mode 2) then "last" (mode
  // 1) gives 1, while "d1" (mode 1) then "d3" (mode 2) gives 2. So it is neither the smaller nor
  // the larger mode that wins. "d2" never runs, as "d1" has ended layer 1.
  const Case cases[] = {
      {"deny list, nothing matches", allow, {}, 2, 1, 0, {}},
      {"deny list, a deny rule in test mode", allow, {{3, "d", "deny", 1}}, 1, 2, 1, {"d"}},
      {"deny list, an allow rule only", allow, {{0, "a", "allow", 2}}, 2, 1, 0, {}},
      {"allow list, nothing matches", deny, {}, 2, 2, 0, {}},
      {"allow list, allow rules in layers 0 and 3", deny, {{0, "first", "allow", 2}, {3, "last", "allow", 1}},
       1, 1, 1, {"first", "last"}},
      {"allow list, a deny rule only", deny, {{2, "d", "deny", 1}}, 2, 2, 0, {}},
      {"allow list, the allow rule decides past a deny rule", deny, {{0, "d", "deny", 1}, {4, "a", "allow", 1}},
       1, 1, 1, {"a"}},
      {"the first deciding rule ends its layer", allow,
       {{1, "d1", "deny", 1, 0}, {1, "d2", "deny", 2, 1}, {2, "d3", "deny", 2}}, 2, 2, 1, {"d1", "d3"}},
      {"notset: nothing decides and it answers deny", notset, {{0, "a", "allow", 1}, {1, "d", "deny", 1}}, 2, 2, 0, {}},
      {"rules without a usable action never decide", allow,
       {{0, "capital", "Deny", 1}, {0, "blank", "deny ", 1}, {1, "none", nullptr, 1}}, 2, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The cases share one fixture, so each must empty all five layers or it would inherit the
    // rules of the case before. Passing false clears the shared rules that Rule adds as well.
    for (uint32_t layer = 0; layer < 5; ++layer) this->store_->ClearLayer(layer, false);
    this->Configure(c.config);
    for (const RuleSpec& rule : c.rules) this->Rule(rule);
    // Opened after the configuration and the rules are in place, so that it holds only what the
    // decision logs.
    ZTest::LogCapture log;
    const Answer answer = this->Decide();
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.mode, c.mode);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.state, c.state);
    // Decide started both flags at false, so they turn true exactly when a rule decided.
    EXPECT_EQ(answer.log, c.state == 1);
    EXPECT_EQ(answer.event, c.state == 1);
    Lines expected;
    for (const char* rule : c.decided) expected.push_back(this->Decided(rule));
    EXPECT_EQ(this->Decisions(log), expected);
  }
}

TYPED_TEST(WBLists, OnlyTheListsOwnRulesAndRuleDataDecide) {
  using Other = typename TestFixture::Other;
  // The other list's rule, and a rule in this list's entry whose data the other list made.
  this->Rule({0, "other", "deny", 1}, Other::kClassId, this->other_);
  // The walk does reach this rule, since it is filed under the list's own name; it is the rule
  // data of the other list that must keep it from deciding.
  this->Rule({1, "foreign", "deny", 1}, TestFixture::List::kClassId, this->other_);
  TestSupport::ProviderCallLog calls;
  // A provider that records its calls, with a rule in the same store, to show that a decision
  // walks the list's own provider and no other.
  auto* bystander = TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Test.Bystander", &calls);
  this->manager_->AddObject(bystander);
  this->Rule({2, "by", "deny", 1}, "Z.Test.Bystander", bystander);
  // Forgets whatever adding the rule recorded, so the check below sees the decision alone.
  calls.Clear();

  ZTest::LogCapture log;
  const Answer answer = this->Decide();
  // The list was never configured, so its defaults hold: enabled, with a default verdict of allow.
  EXPECT_EQ(answer.result, 1u);
  EXPECT_EQ(answer.state, 0u);
  EXPECT_TRUE(this->Decisions(log).empty());
  EXPECT_TRUE(calls.Calls().empty());

  // A walk of every provider carries no request of the list's, so nothing decides in it.
  this->Rule({3, "own", "deny", 1});
  this->store_->ApplyAll(false);
  EXPECT_TRUE(this->Decisions(log).empty());
  // The same rule does decide once the list itself asks, so its silence in ApplyAll came from the
  // missing request and not from the rule.
  EXPECT_EQ(this->Decide().result, 2u);
  bystander->Release();
}

TYPED_TEST(WBLists, ADisabledListAnswersNothingAndLeavesTheTriggerFlags) {
  this->Rule({0, "d", "deny", 1});
  ZTest::LogCapture log;
  // Only status 1 enables a list; 0, 2 and -1 all disable it, although each is a valid integer
  // that is taken without a warning.
  for (const char* config : {R"({"status": 0})", R"({"status": 2})", R"({"status": -1})"}) {
    SCOPED_TRACE(config);
    this->Configure(config);
    // Both starting values are needed: with one alone, a call that overwrote the flags with that
    // same value would pass.
    for (const bool before : {false, true}) {
      const Answer answer = this->Decide(nullptr, before);
      EXPECT_EQ(answer.status, 0u);
      // The other outputs are still written: mode 2 and zeros replace the 77s.
      EXPECT_EQ(answer.mode, 2u);
      EXPECT_EQ(answer.result, 0u);
      EXPECT_EQ(answer.state, 0u);
      EXPECT_EQ(answer.log, before);
      EXPECT_EQ(answer.event, before);
    }
  }
  // A disabled list returns before it touches the rule store, in all six calls above.
  EXPECT_EQ(this->Walks(log), 0u);

  // A configuration change counts from the next decision.
  this->Configure(R"({"status": 1})");
  // The deny rule added at the start was there all along and decides as soon as the list is
  // enabled, in a single walk.
  EXPECT_EQ(this->Decide().result, 2u);
  EXPECT_EQ(this->Walks(log), 1u);
}

TYPED_TEST(WBLists, AnObjectWithoutARuleStoreGets17) {
  // A plain value object has no IAllRules interface to query, which makes it an object without a
  // store.
  auto* object = static_cast<Z::IObject*>(Z::Value::Create(nullptr));
  const Answer answer = this->Decide(object, true);
  EXPECT_EQ(answer.status, 17u);
  EXPECT_EQ(answer.mode, 2u);
  EXPECT_EQ(answer.result, 0u);
  EXPECT_EQ(answer.state, 0u);
  EXPECT_TRUE(answer.log);
  object->Release();
}

// The fail-open readings stay, each with a warning that names what was not understood.
TYPED_TEST(WBLists, ReadItsConfigurationFailingOpenWithAWarning) {
  struct Case {
    const char* config;
    int64_t status;
    uint32_t verdict;
    // The first word picks the message, the rest fills its {}: `status "0"` becomes `Config
    // "status" "0" is not an integer: the list stays enabled`. Null means no warning.
    const char* warning;
  };
  const std::string statusWarning = R"(Config "status" {} is not an integer: the list stays enabled)";
  const std::string verdictWarning =
      R"(Config "default_verdict_result" {} is not "allow", "deny" or "notset": the default verdict is allow)";
  // A missing key takes its default silently; only a key with an unusable value is warned about.
  // Any integer status is kept as it is, 7 included. A root that is an array counts as having
  // neither key, so the status inside it is not read.
  const Case cases[] = {
      {R"({})", 1, 1, nullptr},
      {R"({"status": 0, "default_verdict_result": "deny"})", 0, 2, nullptr},
      {R"({"status": 7, "default_verdict_result": "notset"})", 7, 0, nullptr},
      {R"({"default_verdict_result": "allow", "other": 1})", 1, 1, nullptr},
      {R"({"status": "0"})", 1, 1, "status \"0\""},
      {R"({"status": 1.5})", 1, 1, "status 1.500000"},
      {R"({"status": null})", 1, 1, "status null"},
      {R"({"status": {"on": 0}})", 1, 1, "status an object"},
      {R"({"default_verdict_result": "Deny"})", 1, 1, "verdict \"Deny\""},
      {R"({"default_verdict_result": 2})", 1, 1, "verdict 2"},
      {R"({"default_verdict_result": ["deny"]})", 1, 1, "verdict an array"},
      {R"([{"status": 0}])", 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Away from the defaults first, so that each case shows it sets both.
    this->Configure(R"({"status": 3, "default_verdict_result": "deny"})");
    ZTest::LogCapture log;
    this->Configure(c.config);
    EXPECT_EQ(this->list_->Core().Status(), c.status);
    EXPECT_EQ(this->list_->Core().DefaultVerdict(), c.verdict);
    Lines expected;
    std::vector<uint32_t> levels;
    if (c.warning != nullptr) {
      const std::string warning = c.warning;
      const bool status = warning.rfind("status ", 0) == 0;
      std::string line = status ? statusWarning : verdictWarning;
      // Cuts at the first space only, so "an object" and "an array" stay whole.
      line.replace(line.find("{}"), 2, warning.substr(warning.find(' ') + 1));
      expected.push_back(line);
      // 2 is the log level of a warning.
      levels.push_back(2);
    }
    EXPECT_EQ(log.Messages(), expected);
    EXPECT_EQ(log.Levels(), levels);
    // Without a warning there are no tags, and front() on an empty vector is undefined.
    if (c.warning != nullptr) {
      EXPECT_EQ(log.Tags().front(), TestFixture::List::kTag);
    }
  }
  EXPECT_EQ(this->list_->UpdateConfig(nullptr), 0u);
  EXPECT_EQ(this->list_->Core().Status(), 1);
}

TYPED_TEST(WBLists, ReadTheActionOfEachRuleIntoRuleDataOfTheirOwn) {
  using List = typename TestFixture::List;
  struct Case {
    const char* data;
    int deny;  // -1: no rule data
  };
  // The action must be exactly "deny" or "allow": another case, a leading space, a number or a
  // bare string instead of an object gives no rule data. The call still answers 0, so such a rule
  // is not refused.
  const Case cases[] = {
      {R"({"action": "deny"})", 1},      {R"({"action": "allow", "x": 1})", 0}, {R"({"action": "Allow"})", -1},
      {R"({"action": 1})", -1},          {R"({"action": " deny"})", -1},   {R"({})", -1},
      {R"("deny")", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Held data(ZTest::Json(c.data));
    // Starts as a non-null pointer, so a null afterwards proves that the call wrote it.
    Z::IObject* ruleData = this->list_;
    EXPECT_EQ(this->list_->ParseRuleData(0, data.get(), List::kClassId, "p", "c", 0, "r", 0, 1, &ruleData), 0u);
    if (c.deny < 0) {
      EXPECT_EQ(ruleData, nullptr);
      continue;
    }
    ASSERT_NE(ruleData, nullptr);
    EXPECT_STREQ(ruleData->GetClassId(), List::kRuleDataClassId);
    EXPECT_TRUE(ruleData->Supports("Z.Policy.IRuleProvider.IRuleData"));
    EXPECT_EQ(dynamic_cast<typename List::RuleData*>(ruleData)->deny, c.deny == 1);
    ruleData->Release();
  }
}

// 22 refuses the rule; a rule whose action needs no rule data is still taken.
TYPED_TEST(WBLists, RuleDataThatCannotBeMadeRefusesTheRule) {
  // Both documents are parsed before the heap is made to fail, so the failure can only hit the
  // making of rule data.
  Held deny(ZTest::Json(R"({"action": "deny"})"));
  Held none(ZTest::Json(R"({"action": "block"})"));
  Z::IObject* refusedData = this->list_;
  Z::IObject* takenData = this->list_;
  TestSupport::FailPrivateHeap(Z::ZMem::kObjMgr);
  const uint32_t refused = this->list_->ParseRuleData(0, deny.get(), "p", "p", "c", 0, "r", 0, 2, &refusedData);
  const uint32_t taken = this->list_->ParseRuleData(0, none.get(), "p", "p", "c", 0, "r", 0, 2, &takenData);
  // Reset before the checks, so that neither they nor the fixture's teardown run on a failing
  // heap.
  Platform::HeapFaults::Reset();
  EXPECT_EQ(refused, 22u);
  EXPECT_EQ(refusedData, nullptr);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(takenData, nullptr);
}

TYPED_TEST(WBLists, RegisterWithTheHubAfterTheStartAndLeaveItBeforeTheStop) {
  using Kind = TypeParam;
  // Without a hub both phases answer 23.
  EXPECT_EQ(this->list_->PostStart(), 23u);
  EXPECT_EQ(this->list_->PreStop(), 23u);

  // Added only now, to a list that has already failed to find a hub: the lookup happens in each
  // phase call, not once at the start.
  FakeHub* hub = FakeHub::Make(nullptr);
  this->manager_->AddObject(hub);
  EXPECT_EQ(this->list_->PostStart(), 0u);
  EXPECT_EQ(this->list_->PreStop(), 0u);
  // Exactly one call per phase; the lists register as interceptors and for no filter or
  // notification.
  EXPECT_EQ(hub->calls, (Lines{Kind::kRegistered, Kind::kRemoved}));

  // What the hub answers does not fail the phase; a refused registration is logged.
  hub->answer = 33;
  ZTest::LogCapture log;
  EXPECT_EQ(this->list_->PostStart(), 0u);
  EXPECT_EQ(this->list_->PreStop(), 0u);
  // The hub answered 33 to the removal as well, but only the registration leaves an error line.
  EXPECT_EQ(log.Errors(), (Lines{"Failed to register with the operation hub: error 33"}));
  hub->Release();
}

TYPED_TEST(WBLists, AreRuleProvidersAfterTheHubsInTheirOwnPass) {
  using List = typename TestFixture::List;
  const bool process = std::is_same_v<TypeParam, ProcessKind>;
  EXPECT_EQ(this->list_->GetOrder(), process ? 3000 : 4000);
  // Each list takes part in one of the two passes and stays out of the other: the process list in
  // the one asked for with true, the DLL list in the one with false.
  EXPECT_EQ(Z::Policy::TakesPart(this->list_->GetPassFlags(), true), process);
  EXPECT_EQ(Z::Policy::TakesPart(this->list_->GetPassFlags(), false), !process);

  // Opened before the object is made, so that the constructor's line is caught too.
  ZTest::LogCapture log;
  Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(List::kClassId);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetClassId(), List::kClassId);
  const char* interceptor = process ? "Z.Process.IInterceptor" : "Z.DLL.IInterceptor";
  for (const char* id : {"Z.IPlugin", "Z.Policy.IConfigUpdater", interceptor, "Z.Policy.IRuleProvider"}) {
    EXPECT_TRUE(made->Supports(id)) << id;
  }
  made->Release();
  // The destructor's line shows that Release dropped the last reference. Both lists log the same
  // text, so the tag is what tells them apart.
  EXPECT_EQ(log.Messages(), (Lines{"WBList::WBList", "WBList::~WBList"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log.Tags(), (Lines{List::kTag, List::kTag}));
}

// The list has no manager and was never started here, so the call must get by without either.
TEST(ProcessWBList, HearsOfProcessStopsWithoutActing) {
  Z::Process::WBList* list = Z::Process::WBList::Create();
  EXPECT_EQ(list->OnProcessStop(1234), 0u);
  list->Release();
}

// Both lists in a started SDK: the start options add them after the hub, they register in the
// post-start phase, take configurations from the store and leave the hub before it stops.
TEST(WBListsInTheSDK, RegisterOnStartTakeTheirConfigurationAndLeaveOnStop) {
  Z::SDK::ISDK* sdk = ZTest::GetSDK();
  ASSERT_NE(sdk, nullptr);
  FakeHub* hub = FakeHub::Make(nullptr);
  // The hub is handed over as a ready object, the others are made from their class ids. Order
  // matters: the lists register in entry order and leave in the reverse.
  const Z::SDK::PluginEntry entries[] = {{hub, nullptr, nullptr},
                                         {nullptr, "Z.Policy.Configs", nullptr},
                                         {nullptr, Z::Process::WBList::kClassId, nullptr},
                                         {nullptr, Z::DLL::WBList::kClassId, nullptr}};
  ASSERT_EQ(sdk->StartList(entries, 4), 0u);
  EXPECT_EQ(hub->calls, (Lines{"process+ Z.Process.WBList", "dll+ Z.DLL.WBList"}));

  Z::IObject* sdkObject = Z_GetObject("Z.SDK.SDK");
  Z::IObjectManager* manager = sdkObject->GetOwner();
  auto* configs = Z::GetInterface<Z::Policy::IConfigs>(manager);
  ASSERT_NE(configs, nullptr);
  // Only the DLL list is named, and its settings differ from both defaults (1 and allow), so the
  // values read below can only have come through the configuration store.
  EXPECT_EQ(ZTest::Apply(configs, R"({"plugins": [{"name": "Z.DLL.WBList",
                                                   "config": {"status": 0, "default_verdict_result": "deny"}}]})"),
            0u);
  Z::IObject* dll = manager->GetObject(Z::DLL::WBList::kClassId);
  // A second view of the same object without a reference of its own; only `dll` is released.
  auto* list = dynamic_cast<Z::DLL::WBList*>(dll);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Core().Status(), 0);
  EXPECT_EQ(list->Core().DefaultVerdict(), 2u);
  dll->Release();
  configs->Release();
  sdkObject->Release();

  // Drops the registrations, so that only the removals made by Stop are compared.
  hub->calls.clear();
  ASSERT_EQ(sdk->Stop(), 0u);
  // Stopped in reverse order: the DLL list first.
  EXPECT_EQ(hub->calls, (Lines{"dll- Z.DLL.WBList", "process- Z.Process.WBList"}));
  // The test's own reference kept the hub alive past Stop, so its notes could still be read above.
  hub->Release();
  sdk->Release();
}

}  // namespace
