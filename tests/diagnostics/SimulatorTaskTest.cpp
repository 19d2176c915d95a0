#include "diagnostics/SimulatorTask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "policy/ILayerRules.h"
#include "process/IWriter.h"
#include "sdk/ObjectManager.h"
#include "tests/diagnostics/ReplayFixtures.h"
#include "tests/support/LogScope.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/RecordingProcessRules.h"
#include "values/IValue.h"

namespace ZTest {
namespace {

using Z::QB::Simulator::CreateTask;
using Z::QB::Simulator::ITask;
using Z::QB::Simulator::TaskKind;
using Strings = std::vector<std::string>;
using TestSupport::LogScope;

// CreateTask hands over a raw pointer that the caller owns, so it goes straight into a unique_ptr.
// Empty bytes leave a buffer of size 0 and skip the copy.
std::unique_ptr<ITask> TaskWith(TaskKind kind, const std::string& bytes) {
  std::unique_ptr<ITask> task(CreateTask(kind));
  Z::Util::IBuffer* data = task->Data();
  EXPECT_EQ(data->Resize(bytes.size()), 0u);
  if (!bytes.empty()) std::memcpy(data->GetData(), bytes.data(), bytes.size());
  return task;
}

std::string Bytes(const TestSupport::BuiltRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.Record()), record.Size());
}

// ---------------------------------------------------------------------------------------------
// Driver records

TEST(SimulatorTasks, FilterReplaysTheRecordByteForByteWithItsRecordedFlags) {
  CountingHub* hub = CountingHub::Make(nullptr);
  const TestSupport::BuiltRecord record = FilterRecord(41);
  std::unique_ptr<ITask> task = TaskWith(TaskKind::kFilter, Bytes(record));
  // The cast holds because the task was made with kFilter. Flags and thread index travel in the
  // row beside the record bytes, so they are set separately.
  auto& row = static_cast<Z::QB::Simulator::FilterTask*>(task.get())->GetRow();
  // The values differ from the defaults, so a field the task failed to pass on would show up as 0
  // or false.
  row.timestamp = 1234;
  row.blocking_is_enabled = true;
  row.is_low_priority_thread = true;
  row.fltum_thread_id = 6;
  row.filter_flags = 0x55;
  EXPECT_EQ(task->Time(), 1234u);
  EXPECT_EQ(task->Run(hub, nullptr), 0u);
  const std::vector<CountingHub::Call> calls = hub->Calls();
  // ASSERT, not EXPECT, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].filter);
  EXPECT_EQ(calls[0].bytes, Bytes(record));
  EXPECT_TRUE(calls[0].blocking);
  EXPECT_TRUE(calls[0].lowPriority);
  EXPECT_EQ(calls[0].threadIndex, 6u);
  EXPECT_EQ(calls[0].flags, 0x55u);
  hub->Release();
}

TEST(SimulatorTasks, NotificationGoesToTheNotificationEntryWithItsThreadIndex) {
  CountingHub* hub = CountingHub::Make(nullptr);
  // The bytes are those of a filter record on purpose: the kind of task, not the content of the
  // record, decides which hub entry is called.
  std::unique_ptr<ITask> task = TaskWith(TaskKind::kNotification, Bytes(FilterRecord(9)));
  static_cast<Z::QB::Simulator::NotificationTask*>(task.get())->GetRow().fltum_thread_id = 3;
  EXPECT_EQ(task->Run(hub, nullptr), 0u);
  ASSERT_EQ(hub->Calls().size(), 1u);
  EXPECT_FALSE(hub->Calls()[0].filter);
  EXPECT_EQ(hub->Calls()[0].threadIndex, 3u);
  hub->Release();
}

// A recording is outside input: a record that fails the driver record check never reaches the
// hub, and the task says why with the status of a bad argument.
TEST(SimulatorTasks, RecordsThatFailTheCheckAreLoggedAndNotReplayed) {
  const std::string good = Bytes(FilterRecord(1));
  std::string claimsMore = good;
  // Written over the four bytes at offset 8, the record's size field. It claims 8 bytes more than
  // the blob holds, the smallest of the lies tested here.
  const uint32_t tooBig = static_cast<uint32_t>(good.size() + 8);
  std::memcpy(&claimsMore[8], &tooBig, 4);
  std::string wildOffset = good;
  const uint32_t far = 0x7FFFFFF0u;
  // Puts an offset of 2147483632 into the field at byte 152, far past the end of a record this
  // small.
  std::memcpy(&wildOffset[152], &far, 4);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than the fixed part", good.substr(0, 100)},
      {"size field beyond the blob", claimsMore},
      {"typed values far outside", wildOffset},
      {"text", std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    // Both kinds must refuse all five blobs, each with its own message, which makes ten runs.
    for (TaskKind kind : {TaskKind::kFilter, TaskKind::kNotification}) {
      SCOPED_TRACE(c.name);
      // A new scope for each run, so the expected count of 1 covers this run alone.
      LogScope log(CX::Log::kError);
      CountingHub* hub = CountingHub::Make(nullptr);
      EXPECT_EQ(TaskWith(kind, c.bytes)->Run(hub, nullptr), 16u);
      EXPECT_TRUE(hub->Calls().empty());
      const char* text = kind == TaskKind::kFilter ? "Filter task error 16" : "Notification task error 16";
      EXPECT_EQ(log.With(text).size(), 1u);
      hub->Release();
    }
  }
}

TEST(SimulatorTasks, HubRefusalsAndAMissingHubAreLogged) {
  LogScope log(CX::Log::kError);
  CountingHub* hub = CountingHub::Make(nullptr);
  // The hub's own status must come back from Run unchanged and appear in the message. The third
  // run has no hub at all and answers 18 instead.
  hub->answer = 5;
  EXPECT_EQ(TaskWith(TaskKind::kFilter, Bytes(FilterRecord(1)))->Run(hub, nullptr), 5u);
  EXPECT_EQ(TaskWith(TaskKind::kNotification, Bytes(FilterRecord(1)))->Run(hub, nullptr), 5u);
  EXPECT_EQ(TaskWith(TaskKind::kFilter, Bytes(FilterRecord(1)))->Run(nullptr, nullptr), 18u);
  EXPECT_EQ(log.With("Filter task error 5").size(), 1u);
  EXPECT_EQ(log.With("Notification task error 5").size(), 1u);
  EXPECT_EQ(log.With("Filter task error 18").size(), 1u);
  hub->Release();
}

// ---------------------------------------------------------------------------------------------
// Rule sets

// One running process of puid "P1" whose record lock is noted in the rule store's trail.
class ProcessWriter final : public Z::Process::IWriter {
 public:
  explicit ProcessWriter(TestSupport::RecordingProcessRules* process) : process_(process) {}
  Z::IObject* GetObject() override { return process_; }
  // Marks the end of the lock and frees nothing, which is why the fixture can hold the writer as a
  // plain member.
  void Release() override { process_->Note("Unlock"); }
  bool IsActive() override { return true; }
  uint32_t GetPid() override { return 1; }
  const char* GetPuid() override { return "P1"; }
  uint32_t SetRuleDumpMode(uint32_t) override { return 0; }
  uint32_t GetRuleDumpMode() override { return 0; }

 private:
  TestSupport::RecordingProcessRules* process_;
};

class RuleTasks : public ::testing::Test {
 protected:
  RuleTasks()
      : manager_(Z::ObjectManager::Make(nullptr)),
        processes_(TestSupport::ProcessManagerStandIn::Make(nullptr)),
        process_(TestSupport::RecordingProcessRules::Make(nullptr)),
        writer_(process_) {
    process_->noteSetRules = true;
    processes_->writer = &writer_;
    // Only this puid has a writer; a document naming another one, such as P2, fails to get the
    // record lock.
    processes_->writerPuid = "P1";
    manager_->AddObject(processes_);
  }
  ~RuleTasks() override {
    // The manager drops its objects first, then the fixture gives up the references it got from
    // Make.
    manager_->RemoveAll();
    manager_->Release();
    processes_->Release();
    process_->Release();
  }

  Strings Replay(const std::string& document) {
    // Only the trail starts afresh; refusals put into setRulesAnswer before the call still apply.
    // The task's status is dropped, since these tests judge by the trail and the log.
    process_->Clear();
    (void)TaskWith(TaskKind::kRule, document)->Run(nullptr, manager_);
    return process_->Trail();
  }

  Z::ObjectManager* manager_;
  TestSupport::ProcessManagerStandIn* processes_;
  // Must stay declared before writer_, whose initialiser reads it: members are initialised in
  // declaration order.
  TestSupport::RecordingProcessRules* process_;
  ProcessWriter writer_;
};

// The numbers are layer slots: high 0, persistent 1, sdk 2, integrator 3 and low 4. A name that is
// none of these, here "other", goes to slot 4 as well, hence the second "SetRules 4". ApplyAll
// comes once, after the last layer and before Unlock.
TEST_F(RuleTasks, LayersGoByNameWithoutCaseAndAreAppliedUnderTheRecordLock) {
  const std::string plugins = R"({"plugins": []})";
  EXPECT_EQ(Replay(R"({"props": {"puid": "P1"}, "rules": {"HIGH": )" + plugins + R"(, "Persistent": )" + plugins +
                   R"(, "sdk": )" + plugins + R"(, "integrator": )" + plugins + R"(, "LoW": )" + plugins +
                   R"(, "other": )" + plugins + "}}"),
            (Strings{"SetRules 0", "SetRules 1", "SetRules 2", "SetRules 3", "SetRules 4", "SetRules 4", "ApplyAll",
                     "Unlock"}));
}

TEST_F(RuleTasks, LayersWithoutPluginsOrRefusedAreSkippedAndTheRestApplied) {
  LogScope log(CX::Log::kError);
  // Makes slot 0 refuse. The call still appears in the trail, because it is noted whatever the
  // answer, but it is logged as an error and sdk is set all the same. The integrator layer has no
  // "plugins", so no "SetRules 3" appears.
  process_->setRulesAnswer[0] = 16;
  EXPECT_EQ(Replay(R"({"props": {"puid": "P1"},
                       "rules": {"high": {"plugins": []}, "sdk": {"plugins": []}, "integrator": {"other": 1}}})"),
            (Strings{"SetRules 0", "SetRules 2", "ApplyAll", "Unlock"}));
  EXPECT_EQ(log.With("Missing plugin member from slot integrator").size(), 1u);
  EXPECT_EQ(log.With("Error setting rule for pid P1 and slot high").size(), 1u);
}

TEST_F(RuleTasks, NothingSetMeansNothingApplied) {
  // With no layers to set, the lock is still taken and released, but ApplyAll is not called.
  EXPECT_EQ(Replay(R"({"props": {"puid": "P1"}, "rules": {}})"), (Strings{"Unlock"}));
  // A layer that is tried and refused does not count as set, so ApplyAll is left out here too.
  process_->setRulesAnswer[3] = 16;
  EXPECT_EQ(Replay(R"({"props": {"puid": "P1"}, "rules": {"integrator": {"plugins": []}}})"),
            (Strings{"SetRules 3", "Unlock"}));
}

// The cases fail at different stages: parsing, the check for both members, and the search for the
// process. An array at the top level counts as missing its members, and a puid that is not a
// string leaves the name in the message empty.
TEST_F(RuleTasks, DocumentsThatCannotBeReplayedChangeNothing) {
  const struct {
    std::string document;
    const char* message;
  } cases[] = {
      {"{not json", "Could not load from JSON. Reason"},
      {"", "Could not load from JSON. Reason"},
      {R"({"props": {"puid": "P1"}})", "Rule is missing props or rules members"},
      {R"({"rules": {}})", "Rule is missing props or rules members"},
      {R"([1, 2])", "Rule is missing props or rules members"},
      {R"({"props": {"puid": "P2"}, "rules": {"high": {"plugins": []}}})", "Could not get process writer for pid P2"},
      {R"({"props": {"puid": 7}, "rules": {"high": {"plugins": []}}})", "Could not get process writer for pid "},
      {R"({"props": {"puid": "P1"}, "rules": [1]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    LogScope log(CX::Log::kError);
    const Strings trail = Replay(c.document);
    // The trail is empty when the task gives up before it holds the lock, and has only Unlock when
    // it gives up afterwards. SetRules or ApplyAll must not appear in either case.
    EXPECT_TRUE(trail.empty() || trail == Strings{"Unlock"});
    // A null message means that the case checks the trail only and leaves the log open.
    if (c.message != nullptr) {
      EXPECT_EQ(log.With(c.message).size(), 1u);
    }
  }
}

// The document parses and has both members, while the manager is empty, so the lookup of the
// process manager is what fails, with status 3.
TEST(SimulatorTasks, RuleTaskWithoutAProcessManagerSaysSo) {
  LogScope log(CX::Log::kError);
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  EXPECT_EQ(TaskWith(TaskKind::kRule, R"({"props": {}, "rules": {}})")->Run(nullptr, manager), 3u);
  EXPECT_EQ(log.With("Could not get Process::IManager interface").size(), 1u);
  manager->Release();
}

// ---------------------------------------------------------------------------------------------
// Policies

// A policy layer that notes SetRules and ApplyRules in a shared trail as "<layer> Set|Apply".
template <typename I>
class LayerStandIn final : public Z::Object<LayerStandIn<I>, I> {
 public:
  static constexpr const char* kClassId = I::kInterfaceId;
  Strings* trail = nullptr;
  uint32_t setAnswer = 0;

  uint32_t SetRules(const Z::IValue* document) override {
    // The member count shows which value was passed: {"plugins": [], "x": 1} gives 2, while the
    // whole document of the test below would give 5.
    trail->push_back(std::string(kClassId) + " Set " + std::to_string(document->MemberCount()));
    return setAnswer;
  }
  uint32_t ApplyRules(bool apply, bool passOn) override {
    // Bools print as 1 or 0, so "Apply 10" means apply is true and passOn is false.
    trail->push_back(std::string(kClassId) + " Apply " + std::to_string(apply) + std::to_string(passOn));
    return 0;
  }
  // The remaining methods answer 20 and leave no trace in the trail.
  uint32_t AddProvider(const char*) override { return 20; }
  uint32_t RemoveProvider(const char*) override { return 20; }
  uint32_t ClearLayer() override { return 20; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(const char*, const char*) override { return 20; }
  uint32_t ClearProvider(const char*) override { return 20; }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*,
                       const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                       int64_t, bool) override {
    return 20;
  }
  uint32_t RemoveRule(const char*, const char*, const char*) override { return 20; }
  uint32_t ClearCategory(const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(const char*) override { return 20; }
  uint32_t SaveToFile(const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(const char*) override { return 20; }
  uint32_t GetRules(Z::IValue**) override { return 20; }
  uint32_t Dump(const char*, const char*) override { return 20; }
};

// The document lists low before sdk and high, so the expected trail can only come from document
// order, not from priority. Unlike a rule task, a policy task skips the unknown name "other", and
// does so without an error.
TEST(SimulatorTasks, PolicyLayersAreSetAndAppliedInDocumentOrder) {
  LogScope log(CX::Log::kError);
  Strings trail;
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  auto* high = LayerStandIn<Z::Policy::IHighPriorityRules>::Make(nullptr);
  auto* sdk = LayerStandIn<Z::Policy::ISDKRules>::Make(nullptr);
  auto* low = LayerStandIn<Z::Policy::ILowPriorityRules>::Make(nullptr);
  // All three layers write into one list, which is what makes their relative order visible.
  high->trail = sdk->trail = low->trail = &trail;
  // A refused layer is logged and not applied, so sdk has a Set but no Apply in the trail. The
  // integrator layer is not registered at all; neither problem stops the later layers or changes
  // the task's status from 0.
  sdk->setAnswer = 16;
  manager->AddObject(high);
  manager->AddObject(sdk);
  manager->AddObject(low);
  const std::string document =
      R"({"LOW": {"plugins": [], "x": 1}, "other": {"plugins": []}, "sdk": {"plugins": []},
          "integrator": {"plugins": []}, "High": {"plugins": []}})";
  EXPECT_EQ(TaskWith(TaskKind::kPolicy, document)->Run(nullptr, manager), 0u);
  EXPECT_EQ(trail, (Strings{"Z.Policy.ILowPriorityRules Set 2", "Z.Policy.ILowPriorityRules Apply 10",
                            "Z.Policy.ISDKRules Set 1", "Z.Policy.IHighPriorityRules Set 1",
                            "Z.Policy.IHighPriorityRules Apply 10"}));
  EXPECT_EQ(log.With("Could not set rules to slot sdk").size(), 1u);
  EXPECT_EQ(log.With("Could not get IIntegratorRules interface").size(), 1u);
  EXPECT_TRUE(log.With("other").empty());
  // Cleared so that the check below sees only the second run. A document that does not parse
  // answers 16 before any layer is touched.
  trail.clear();
  EXPECT_EQ(TaskWith(TaskKind::kPolicy, "[1,")->Run(nullptr, manager), 16u);
  EXPECT_EQ(log.With("Could not load from JSON. Reason").size(), 1u);
  EXPECT_TRUE(trail.empty());
  // As in the fixture, the manager lets go before the test releases its own references.
  manager->RemoveAll();
  manager->Release();
  high->Release();
  sdk->Release();
  low->Release();
}

}  // namespace
}  // namespace ZTest
