// The whole verdict road, from a policy document a host loads to the verdict the driver
// receives: the driver lists the conditions an operation meets from the blocks the kit sent it,
// the kit decides through its lists, rule conditions and handlers, and the driver gets the
// answer. Nothing of the emulated kernel is needed beyond the driver, so these run under Wine
// too (where the examined paths are only texts: no file is opened).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/IBuffer.h"
#include "tests/endtoend/EndToEndFixture.h"
#include "tests/support/WaitUntil.h"

namespace EndToEnd {
namespace {

// The host's policy: the process list denies starts of evil.exe; the hub's rules send writes
// into a secret folder to the host's filter handler, report deletes in test mode, and tell the
// host's notification handler of every write afterwards.
constexpr const char* kPolicy = R"({"plugins": [{"name": "acme", "rules": {"providers": [
  {"name": "Z.Process.WBList", "categories": [{"name": "starts", "priority": 1, "rules": [
    {"name": "no-evil", "priority": 1, "mode": "production",
     "process_match": {"expr": "prop(\"file.path\") ### \"**\\\\evil.exe\""}, "data": {"action": "deny"}}]}]},
  {"name": "Z.QB.OperationManager", "categories": [{"name": "files", "priority": 1, "rules": [
    {"name": "guard-secrets", "priority": 1, "mode": "production", "process_match": {"expr": "true"},
     "data": {"type": "filter", "conditions": [
       {"name": "secret-writes", "operationclass_id": 1, "operation_id": 2, "operation_type": "pre",
        "actions": [2], "expr": "oprval(0) ### L\"**\\\\secret\\\\**\"", "filter_name": "host.secrets"}]}},
    {"name": "audit-deletes", "priority": 2, "mode": "test", "process_match": {"expr": "true"},
     "data": {"type": "rule", "conditions": [
       {"name": "any-delete", "operationclass_id": 1, "operation_id": 2, "operation_type": "pre",
        "actions": [4], "verdict_result": "deny", "expr": "true"}]}},
    {"name": "note-writes", "priority": 3, "mode": "production", "process_match": {"expr": "true"},
     "data": {"type": "notification", "conditions": [
       {"name": "written", "operationclass_id": 1, "operation_id": 2, "operation_type": "post",
        "actions": [2], "expr": "true", "notification_name": "host.written"}]}}]}]}]}}]})";

constexpr uint32_t kExplorer = 100;
constexpr uint64_t kSetInfo = 2;  // the file operation the rules watch
constexpr uint64_t kWrite = 2;
constexpr uint64_t kDelete = 4;
const std::u16string kSecret = u"C:\\Users\\ann\\Secret\\plan.txt";
const std::u16string kPlain = u"C:\\Users\\ann\\notes.txt";

class VerdictRoadTest : public Fixture {
 protected:
  // Started, the host's handlers registered, the policy loaded, and a shell running: the
  // processes it starts act under the rules the kit sent the driver for them.
  void SetUp() override {
    ASSERT_TRUE(Start());
    ASSERT_EQ(SDK()->RegisterFilterHandler(Host::kClassId, "host.secrets"), 0u);
    ASSERT_EQ(SDK()->RegisterNotificationHandler(Host::kClassId, "host.written"), 0u);
    Held<Z::Events::IManager> bus = Get<Z::Events::IManager>();
    ASSERT_TRUE(bus);
    ASSERT_EQ(bus->Register(Host::kClassId, 0xFFFFFFFFu, "*"), 0u);
    ASSERT_EQ(LoadPolicy(kPolicy), 0u) << testing::PrintToString(log.Errors());
    ASSERT_FALSE(StartProcess(kExplorer, 4, u"C:\\Windows\\explorer.exe").Denied());
    (void)host->Taken();
  }
  void TearDown() override { ExpectNoViolations(); }

  OperationReport StartProcess(uint32_t pid, uint32_t creator, const std::u16string& path) {
    OperationReport report = driver.Report(DriverOperation::ProcessStart(Started(pid, creator, path)));
    EXPECT_TRUE(report.Answered()) << "start of " << pid;
    return report;
  }
  // The ids of the conditions the driver listed, in order.
  static std::vector<uint64_t> Listed(const OperationReport& report) {
    std::vector<uint64_t> ids;
    for (const auto& c : report.conditions) ids.push_back(c.id);
    return ids;
  }
};

TEST_F(VerdictRoadTest, AStartTheListDeniesIsDeniedAtTheDriver) {
  const OperationReport denied = StartProcess(1000, kExplorer, u"C:\\Tools\\Evil.exe");
  EXPECT_TRUE(denied.Denied());
  ASSERT_NE(denied.Decider(), nullptr);
  EXPECT_EQ(denied.Decider()->resultType, 2u) << "the kit's list, not a rule condition";
  const OperationReport allowed = StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe");
  EXPECT_FALSE(allowed.Denied());
  EXPECT_TRUE(Knows(1001));
  const auto blocks = driver.Blocks();
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.pid == 1001; }))
      << "a started process's block went to the driver";
}

TEST_F(VerdictRoadTest, AFilterRuleBringsTheWriteToItsHandlerWhoseDenyReachesTheDriver) {
  ASSERT_FALSE(StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe").Denied());
  (void)host->Taken();

  const OperationReport secret = driver.Report(FileOperation(1001, kSetInfo, kWrite, kSecret));
  ASSERT_TRUE(secret.Answered());
  ASSERT_EQ(secret.conditions.size(), 1u) << "the driver listed the filter condition";
  EXPECT_EQ(secret.conditions[0].name, "host.secrets");
  EXPECT_TRUE(secret.Denied());
  ASSERT_NE(secret.Decider(), nullptr);
  EXPECT_EQ(secret.Decider()->resultType, 2u) << "decided by a handler";
  EXPECT_EQ(secret.Decider()->condition, secret.conditions[0].id);
  const std::vector<Heard> filters = host->Of("filter");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].name, "host.secrets");
  EXPECT_EQ(filters[0].pid, 1001u);

  const OperationReport plain = driver.Report(FileOperation(1001, kSetInfo, kWrite, kPlain));
  EXPECT_TRUE(plain.conditions.empty()) << "the condition's expression did not match";
  EXPECT_FALSE(plain.Denied());
  EXPECT_TRUE(host->Of("filter").empty());
}

TEST_F(VerdictRoadTest, ARuleInTestModeIsReportedAndLoggedButAllows) {
  ASSERT_FALSE(StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe").Denied());
  (void)host->Taken();
  DriverOperation remove = FileOperation(1001, kSetInfo, kDelete, kPlain);
  remove.trigger = 3;  // a log entry and an event
  const OperationReport report = driver.Report(remove);
  ASSERT_TRUE(report.Answered());
  ASSERT_EQ(report.answer.verdicts.size(), 1u);
  const auto& item = report.answer.verdicts[0];
  EXPECT_EQ(item.result, 2u) << "the rule's deny is reported";
  EXPECT_EQ(item.mode, 1u) << "in test mode";
  EXPECT_EQ(item.resultType, 1u) << "by the rule condition";
  EXPECT_NE(item.condition, 0u);
  EXPECT_FALSE(report.Denied()) << "a test-mode deny lets the operation go on";

  // The event carries the deciding condition's texts: plug-in, category, rule and condition.
  const std::vector<Heard> events = host->Of("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "filesystem#set_file_info");
  EXPECT_EQ(events[0].conditionId, item.condition);
  EXPECT_EQ(events[0].verdicts, std::vector<std::string>{"4:2:1 acme/files/audit-deletes/any-delete"});
  const std::vector<std::string> messages = log.Messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("UM EVENT", 0) == 0 && m.find("audit-deletes") != std::string::npos;
  })) << "the operation was dumped to the log";
}

TEST_F(VerdictRoadTest, ANotificationRuleReachesItsHandler) {
  ASSERT_FALSE(StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe").Denied());
  (void)host->Taken();
  const OperationReport report = driver.Report(FileOperation(1001, kSetInfo, kWrite, kPlain, true));
  EXPECT_TRUE(report.Answered());
  EXPECT_EQ(report.asyncNotifications, std::vector<std::string>{"host.written"});
  std::vector<Heard> heard;
  // Notifications run on the asynchronous port's pool; the driver's empty answer may come first.
  ASSERT_TRUE(ZTest::WaitUntil([&] {
    for (Heard& h : host->Of("notification")) heard.push_back(std::move(h));
    return !heard.empty();
  }));
  EXPECT_EQ(heard[0].name, "host.written");
  EXPECT_EQ(heard[0].pid, 1001u);
}

TEST_F(VerdictRoadTest, AProcessStopRemovesTheProcess) {
  ASSERT_FALSE(StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe").Denied());
  ASSERT_TRUE(Knows(1001));
  const OperationReport stop = driver.Report(DriverOperation::ProcessStop(1001));
  EXPECT_TRUE(stop.Answered());
  EXPECT_TRUE(ZTest::WaitUntil([&] { return !Knows(1001); }));
  EXPECT_TRUE(Knows(kExplorer));
}

TEST_F(VerdictRoadTest, APolicyChangeSendsNewBlocksAndTheNextOperationFollowsThem) {
  ASSERT_FALSE(StartProcess(1001, kExplorer, u"C:\\Tools\\tool.exe").Denied());
  ASSERT_TRUE(driver.Report(FileOperation(1001, kSetInfo, kWrite, kSecret)).Denied());
  std::string changed = kPolicy;
  const std::string from = R"(\\\\secret\\\\)";
  changed.replace(changed.find(from), from.size(), R"(\\\\private\\\\)");
  ASSERT_EQ(LoadPolicy(changed), 0u) << testing::PrintToString(log.Errors());
  EXPECT_FALSE(driver.Report(FileOperation(1001, kSetInfo, kWrite, kSecret)).Denied()) << "the old condition is gone";
  EXPECT_TRUE(driver.Report(FileOperation(1001, kSetInfo, kWrite, u"C:\\Users\\ann\\Private\\diary.txt")).Denied());
  EXPECT_TRUE(driver.Report(FileOperation(kExplorer, kSetInfo, kWrite, u"C:\\Private\\a.txt")).Denied())
      << "every running process got its new block";
}

// The persistent layer's rules reach the driver as its persistent image too, which decides for
// processes the kit sent no block for, here the system process that was running before the kit.
constexpr const char* kPersistentPolicy = R"({"plugins": [{"name": "acme", "rules": {"providers": [
  {"name": "Z.QB.OperationManager", "categories": [{"name": "system", "priority": 1, "rules": [
    {"name": "protect-system", "priority": 1, "mode": "production", "process_match": {"expr": "true"},
     "data": {"type": "rule", "conditions": [
       {"name": "system-writes", "operationclass_id": 1, "operation_id": 2, "operation_type": "pre",
        "actions": [2], "verdict_result": "deny", "expr": "oprval(0) ### L\"**\\\\system32\\\\**\""}]}}]}]}]}}]})";

TEST_F(VerdictRoadTest, PersistentRulesDecideForAProcessWithoutABlock) {
  Held<Z::Policy::IPersistentRules> layer = Get<Z::Policy::IPersistentRules>();
  ASSERT_TRUE(layer);
  Held<Z::IValue> document(Z::QueryInterface<Z::IValue>(Created("Z.Value")));
  ASSERT_EQ(document->ReadJSON(kPersistentPolicy), 0u);
  ASSERT_EQ(layer->SetRules(document.get()), 0u);
  ASSERT_EQ(layer->ApplyRules(true, true), 0u) << testing::PrintToString(log.Errors());
  ASSERT_TRUE(driver.PersistentImage().has_value());

  const OperationReport report = driver.Report(FileOperation(4, kSetInfo, kWrite, u"C:\\Windows\\System32\\x.dll"));
  ASSERT_EQ(report.conditions.size(), 1u) << "from the persistent image";
  EXPECT_TRUE(report.Denied());
  ASSERT_NE(report.Decider(), nullptr);
  EXPECT_EQ(report.Decider()->resultType, 1u) << "by the rule condition";
  EXPECT_EQ(report.Decider()->condition, report.conditions[0].id);
  const auto blocks = driver.Blocks();
  EXPECT_FALSE(std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.pid == 4; }));
  EXPECT_FALSE(driver.Report(FileOperation(4, kSetInfo, kWrite, kPlain)).Denied());
}

// A restart: the kit stops, the driver starts again from what it keeps across restarts, and the
// kit starts without any policy given. The persistent rules still decide, in the driver first.
class RestartRoadTest : public Fixture {
 protected:
  void TearDown() override { ExpectNoViolations(); }
};

TEST_F(RestartRoadTest, PersistentRulesDecideAfterARestartWithNoPolicyLoaded) {
  ASSERT_TRUE(Start());
  {
    Held<Z::Policy::IPersistentRules> layer = Get<Z::Policy::IPersistentRules>();
    ASSERT_TRUE(layer);
    Held<Z::IValue> document(Z::QueryInterface<Z::IValue>(Created("Z.Value")));
    ASSERT_EQ(document->ReadJSON(kPersistentPolicy), 0u);
    ASSERT_EQ(layer->SetRules(document.get()), 0u);
    ASSERT_EQ(layer->ApplyRules(true, true), 0u) << testing::PrintToString(log.Errors());
  }
  const DriverOperation write = FileOperation(4, kSetInfo, kWrite, u"C:\\Windows\\System32\\x.dll");
  const OperationReport before = driver.Report(write);
  ASSERT_TRUE(before.Denied());
  Stop();
  ExpectNoViolations();

  driver.Reset();  // it forgets everything it was told; the registry keeps sxpr
  ASSERT_TRUE(Start());
  const OperationReport after = driver.Report(write);
  ASSERT_EQ(after.conditions.size(), 1u) << "from the image the driver read back";
  EXPECT_EQ(after.conditions[0].id, before.conditions[0].id) << "the identifier store kept the condition's id";
  EXPECT_TRUE(after.Denied());
  ASSERT_NE(after.Decider(), nullptr);
  EXPECT_EQ(after.Decider()->resultType, 1u) << "by the rule condition";
  Held<Z::Policy::IPersistentRules> layer = Get<Z::Policy::IPersistentRules>();
  Z::IValue* restored = nullptr;
  ASSERT_EQ(layer->GetRules(&restored), 0u);
  Z::Util::IBuffer* text = nullptr;
  ASSERT_EQ(restored->WriteJSON(&text), 0u);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(text->GetData()), text->GetSize()).find("protect-system"),
            std::string::npos)
      << "the kit took its persistent layer back from sxprex";
  text->Release();
  restored->Release();
}

// The host's trust levels: 10 by default, 30 for an image named trusted.exe, given by the
// trust-level manager's handler of process starts, which the driver reaches through the
// creator's block.
class TrustLevelRoadTest : public Fixture {
 protected:
  void SetUp() override {
    data.Write("levels.json", R"({"plugins": []})");
    const std::string rules = data / "levels.json";
    ASSERT_EQ(Trust()->AddTrustLevel(10, "true", rules.c_str()), 0u);
    ASSERT_EQ(Trust()->AddTrustLevel(30, "prop(\"file.path\") ### \"**\\\\trusted.exe\"", rules.c_str()), 0u);
    ASSERT_EQ(Trust()->SetDefaultTrustLevel(10), 0u);
    ASSERT_EQ(Trust()->AddHandler("internal.process_start", "true", 2, 2, 1, 1, 1, "true", 0, TrustObject()), 0u);
    ASSERT_TRUE(Start());
  }
  void TearDown() override { ExpectNoViolations(); }
};

TEST_F(TrustLevelRoadTest, TheStartHandlerGivesANewProcessItsInitialLevel) {
  ASSERT_FALSE(driver.Report(DriverOperation::ProcessStart(Started(kExplorer, 4, u"C:\\Windows\\explorer.exe")))
                   .Denied());
  const OperationReport trusted =
      driver.Report(DriverOperation::ProcessStart(Started(1000, kExplorer, u"C:\\Tools\\Trusted.exe")));
  ASSERT_FALSE(trusted.Denied());
  ASSERT_EQ(trusted.conditions.size(), 1u) << "the handler's condition, from the shell's block";
  EXPECT_EQ(trusted.conditions[0].name, "Z.TrustLevels.Manager#internal.process_start");
  EXPECT_EQ(UInt32Of(1000, "trust_level"), 30u);
  ASSERT_FALSE(driver.Report(DriverOperation::ProcessStart(Started(1001, kExplorer, u"C:\\Tools\\tool.exe")))
                   .Denied());
  EXPECT_EQ(UInt32Of(1001, "trust_level"), 10u);
}

}  // namespace
}  // namespace EndToEnd
