// The process manager beside the real policy store and the kit's matchers: a rule expression
// over "parent." names is decided by the process's ancestors in the table, and the policy
// applied again reaches every running process through the manager's walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/AllRules.h"
#include "process/IAllRules.h"
#include "process/Manager.h"
#include "tests/policy/MatcherFixture.h"
#include "tests/support/RecordingProcessRules.h"
#include "tests/support/RecordingRuleProvider.h"

namespace MatcherTests {
namespace {

using TestSupport::RecordingProcessRules;
using TestSupport::RecordingRuleProvider;

// Here manager_ is the object manager that introduces the parts to one another, and processes_ is
// the process manager under test. The store decides the rules, while the process manager supplies
// the ancestors that "parent." names refer to.
class ManagerPolicyTest : public MatcherFixture {
 protected:
  void SetUp() override {
    MatcherFixture::SetUp();
    // This name has to match the provider named in the rule document below, since the rules are
    // addressed to it.
    provider_ = RecordingRuleProvider::Make(nullptr, "Z.Test.Provider", nullptr);
    manager_->AddObject(provider_);
    store_ = Z::Policy::AllRules::Create();
    manager_->AddObject(store_);
    ASSERT_EQ(store_->Start(), 0u);
    processes_ = Z::Process::Manager::Make(nullptr);
    manager_->AddObject(processes_);
    ASSERT_EQ(processes_->Start(), 0u);
    // The store is registered and started by now. A process manager whose PostStart finds no store
    // answers evaluations with an error.
    ASSERT_EQ(processes_->PostStart(), 0u);
    // Backslashes are escaped for two parsers: four here are two after the JSON is read and one in
    // the path the expression compares. The rules look at the process itself, its parent, the
    // nearest process up the chain with a user.sid (the process itself included), and its third
    // ancestor, whose pid is compared as a 32-bit number.
    Json document(R"json({"plugins": [{"name": "p", "rules": {"providers": [{"name": "Z.Test.Provider",
        "categories": [{"name": "c", "rules": [
          {"name": "own", "process_match": {"expr": "prop(\"file.path\") === \"C:\\\\Windows\\\\notepad.exe\""}, "data": {}},
          {"name": "parent", "process_match": {"expr": "prop(\"parent.file.path\") === \"C:\\\\Windows\\\\explorer.exe\""}, "data": {}},
          {"name": "nearest", "process_match": {"expr": "prop(\"*.user.sid\") === \"S-1-5-18\""}, "data": {}},
          {"name": "great", "process_match": {"expr": "prop(\"parent.parent.parent.pid\") == uint32(4)"}, "data": {}}
        ]}]}]}}]})json");
    ASSERT_EQ(store_->SetRules(3, document.get(), ExprPropsRuleProcessMatcher::kClassId), 0u);
  }
  void TearDown() override {
    // Taken down in the reverse order of setting up: the process manager stops while the store is
    // still there, and the store while the provider is.
    EXPECT_EQ(processes_->Stop(), 0u);
    processes_->Release();
    store_->Stop();
    store_->Release();
    provider_->Release();
    MatcherFixture::TearDown();
  }

  // A started process in the table: an image with the hub's first properties.
  void Start(const char* puid, uint32_t pid, uint32_t parentPid, const char* path, int64_t startTime,
             const char* sid = nullptr) {
    Z::IObject* object = Z::Image::Image::Create(nullptr);
    auto* props = Z::QueryInterface<Z::Props::IProps>(object);
    props->SetString("puid", puid);
    props->SetUInt32("pid", pid);
    props->SetUInt32("parent_pid", parentPid);
    props->SetString("file.path", path);
    // Left out altogether when null. An absent user.sid lets a "*." name go on to the next
    // ancestor.
    if (sid != nullptr) props->SetString("user.sid", sid);
    props->Release();
    ASSERT_EQ(processes_->AddProcess(object, true, startTime), 0u);
    // Gives up the creator's reference; the table goes on using the object.
    object->Release();
  }

  RecordingRuleProvider* provider_ = nullptr;
  Z::Policy::AllRules* store_ = nullptr;
  Z::Process::Manager* processes_ = nullptr;
};

TEST_F(ManagerPolicyTest, ANewProcessGetsTheRulesItsAncestorsInTheTableDecide) {
  // Builds the chain S, W, E with rising start times 1, 2, 3. W is the one with a user.sid.
  Start("S", 4, 0, "C:\\Windows\\System32\\ntoskrnl.exe", 1);
  Start("W", 500, 4, "C:\\Windows\\System32\\winlogon.exe", 2, "S-1-5-18");
  Start("E", 600, 500, "C:\\Windows\\explorer.exe", 3);
  // This process is never added to the table. Its ancestors are found through the parent pid and
  // start time given to the evaluation.
  RecordingProcessRules* process = RecordingProcessRules::Make(nullptr);
  auto* props = Z::QueryInterface<Z::Props::IProps>(process);
  props->SetString("file.path", "C:\\Windows\\notepad.exe");
  props->SetUInt32("parent_pid", 600);
  props->Release();

  // It starts at 10, after E at 3, so pid 600 is accepted as its parent. Then "parent" matches E's
  // path, "nearest" passes E and finds W's sid, and "great" climbs E, W, S to pid 4.
  ASSERT_EQ(processes_->EvaluateAncestry(true, process, 600, 10, false, false), 0u);
  std::vector<std::string> copied;
  for (const TestSupport::CopiedRule& rule : process->Rules()) copied.push_back(rule.rule);
  EXPECT_EQ(copied, (std::vector<std::string>{"own", "parent", "nearest", "great"}));

  // Emptied so that the second list holds just what the second evaluation copies.
  process->Clear();
  // Now it starts at 2, before E at 3, so E cannot have started it. With no ancestors, every rule
  // that asks about one fails and "own" alone is left.
  ASSERT_EQ(processes_->EvaluateAncestry(true, process, 600, 2, false, false), 0u);
  copied.clear();
  for (const TestSupport::CopiedRule& rule : process->Rules()) copied.push_back(rule.rule);
  EXPECT_EQ(copied, (std::vector<std::string>{"own"})) << "pid 600 was reused by a process that started later";
  process->Release();
}

TEST_F(ManagerPolicyTest, ThePolicyAppliedAgainReachesEveryRunningProcess) {
  Start("S", 4, 0, "C:\\Windows\\System32\\ntoskrnl.exe", 1);
  Start("W", 500, 4, "C:\\Windows\\System32\\winlogon.exe", 2, "S-1-5-18");
  Start("E", 600, 500, "C:\\Windows\\explorer.exe", 3);
  Start("N", 700, 600, "C:\\Windows\\notepad.exe", 4);
  ASSERT_EQ(store_->ApplyRules(false, false), 0u);

  // S matches nothing. W matches "nearest" by its own sid and E by W's; E's chain ends at its
  // second ancestor, so "great" fails. N matches all four: notepad, started by explorer, W's sid
  // above it, and S three levels up.
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {{4, 0}, {500, 1}, {600, 1}, {700, 4}};
  for (const auto& [pid, rules] : expected) {
    Z::Process::IReader* reader = processes_->GetReaderByPid(pid);
    ASSERT_NE(reader, nullptr);
    // The reader keeps the record held while its object is asked, so the store reference is
    // released first and the reader after it.
    auto* store = Z::QueryInterface<Z::Process::IAllRules>(reader->GetObject());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->CountRules(), rules) << "pid " << pid;
    store->Release();
    reader->Release();
  }
}

}  // namespace
}  // namespace MatcherTests
