// Operations reported to the emulated driver: the record it builds for the kit, the conditions
// of the acting process's block and of the persistent image it lists there (matched by class,
// operation, phase, a shared action and their bytecode), the port it sends on, and what it makes
// of the kit's answer.
#include "platform/emu/DriverOperation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hub/DriverRecord.h"
#include "hub/Operation.h"
#include "tests/support/DriverPolicies.h"
#include "tests/support/PortClientFixture.h"
#include "tests/support/WaitUntil.h"

namespace {

using Platform::Emu::DriverOperation;
using Platform::Emu::OperationReport;
using Platform::Emu::OperationValue;
using TestSupport::ConditionLayout;

// These are the type values of a condition in a policy block. The record carries the same numbers
// back, so the tests compare them directly with Listed::type.
constexpr uint32_t kRule = 0, kFilter = 1, kNotification = 2, kSyncNotification = 3;

// The kit's end: keeps a copy of every record that arrives and answers scan messages by
// writing `answer` into every verdict item, as the driver plug-in answers.
class KitEnd {
 public:
  // The bytes are copied out of the port message, so a test can look at them after the callback
  // has returned.
  struct Arrived {
    uint32_t callback;  // 1 scan, 2 notification, 3 log operation
    std::vector<uint8_t> record;
  };
  // The three fields are copied as one run of 12 bytes into each verdict item, so their order and
  // width must stay as they are in the record. All zeros, the default, means that nobody decided.
  struct Item {
    uint32_t result = 0, resultType = 0, mode = 0;
  } answer;

  // Stops at the first callback that is refused and returns its error; 0 means all three are set.
  // The object's own address goes along as the context, so it must stay in place for as long as
  // callbacks can arrive.
  uint32_t Register(const Z::QB::PortLibrary* ports) {
    if (uint32_t e = ports->SetCallback(Z::QB::kCallbackScanObject, Z::QB::AsPortCallback(&OnScan), this)) return e;
    if (uint32_t e = ports->SetCallback(Z::QB::kCallbackNotification, Z::QB::AsPortCallback(&OnAsync), this)) return e;
    return ports->SetCallback(Z::QB::kCallbackLogOperation, Z::QB::AsPortCallback(&OnLog), this);
  }
  // Empties the list while handing it over, so each call yields only what arrived since the one
  // before. The lock is needed because the callbacks append to the list from the port's side.
  std::vector<Arrived> Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(arrived_, {});
  }

 private:
  void Keep(uint32_t callback, const Z::QB::PortMessageInfo& message) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.Record);
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.push_back({callback, std::vector<uint8_t>(bytes, bytes + message.RecordSize)});
  }
  static void OnScan(const Z::QB::PortMessageInfo* message, Z::QB::PortReplyInfo* reply) {
    auto* self = static_cast<KitEnd*>(message->Context);
    // The copy is taken before the answer is written into the message, so tests see the verdict
    // items as the driver sent them, still undecided.
    self->Keep(1, *message);
    auto* bytes = reinterpret_cast<uint8_t*>(message->Record);
    const uint32_t offset = Z::QB::LoadField<uint32_t>(bytes + offsetof(Z::QB::DriverRecord, Verdicts));
    // An offset of 0 means that the record has no verdict section. The reply is then left
    // untouched.
    if (offset == 0) return;
    const uint32_t count = Z::QB::LoadField<uint32_t>(bytes + offset);
    // The section starts with its count, and the items follow 8 bytes after its start, 48 bytes
    // each. The answer goes to byte 24 of an item: for the second one that is offset + 8 + 48 + 24
    // = offset + 80.
    uint8_t* items = bytes + offset + 8;
    for (uint32_t i = 0; i < count; ++i) std::memcpy(items + i * 48 + 24, &self->answer, sizeof self->answer);
    // The reply points into the message's own record, so nothing is allocated here that someone
    // would have to free.
    reply->Data = items;
    reply->DataSize = count * 48;
  }
  static void OnAsync(const Z::QB::PortMessageInfo* message, uint32_t, void* context) {
    static_cast<KitEnd*>(context)->Keep(2, *message);
  }
  static void OnLog(const Z::QB::PortMessageInfo* message, uint32_t, void* context) {
    static_cast<KitEnd*>(context)->Keep(3, *message);
  }

  std::mutex mutex_;
  std::vector<Arrived> arrived_;
};

// The conditions of a record, as the kit reads them.
struct Listed {
  // The order of the members is the order of the braces in the expected lists: {13, kFilter, 1, 0,
  // 6, "Z.Test#secret"} is id 13 in mode 1 with verdict 0 on actions 6. The defaulted comparison
  // covers all of them.
  uint64_t id;
  uint32_t type, mode, verdict;
  uint64_t actions;
  std::string name;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> ListedIn(const std::vector<uint8_t>& record) {
  std::vector<Listed> listed;
  // Like the verdict section, the conditions are found by an offset in the record's header, and 0
  // stands for an empty list.
  const uint32_t offset = Z::QB::LoadField<uint32_t>(record.data() + offsetof(Z::QB::DriverRecord, Conditions));
  if (offset == 0) return listed;
  const uint32_t count = Z::QB::LoadField<uint32_t>(record.data() + offset);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* item = record.data() + offset + 8 + i * sizeof(Z::QB::RecordCondition);
    // The name's offset counts from the start of its own item, not from the record. The text
    // begins 8 bytes after that point and ends at its zero byte; an offset of 0 is a condition
    // without a name.
    const uint32_t name = Z::QB::LoadField<uint32_t>(item + 16);
    // The fields are read in the order of Listed, which is not their order in the item: mode lies
    // at 32, before type at 36 and verdict at 40.
    listed.push_back({Z::QB::LoadField<uint64_t>(item + 48), Z::QB::LoadField<uint32_t>(item + 36),
                      Z::QB::LoadField<uint32_t>(item + 32), Z::QB::LoadField<uint32_t>(item + 40),
                      Z::QB::LoadField<uint64_t>(item + 24),
                      name != 0 ? std::string(reinterpret_cast<const char*>(item + name + 8)) : std::string()});
  }
  return listed;
}

// Keeps the record's order and any duplicates, so comparing the ids also checks the order in which
// the driver listed them.
std::vector<uint64_t> Ids(const std::vector<uint8_t>& record) {
  std::vector<uint64_t> ids;
  for (const Listed& c : ListedIn(record)) ids.push_back(c.id);
  return ids;
}

class DriverOperationsTest : public TestSupport::PortClientFixture {
 protected:
  // The scan service has to run before the kit's callbacks are registered on it. A failed ASSERT
  // here keeps the test body from running at all.
  void SetUp() override {
    StartService(Z::QB::kServiceScan);
    ASSERT_EQ(ports->Init(Z::QB::kServiceAsync), 0u);
    ASSERT_EQ(kit.Register(ports), 0u);
  }
  // Undoes SetUp in reverse order: the asynchronous service was added last and goes first.
  void TearDown() override {
    ports->Uninit(Z::QB::kServiceAsync);
    StopService(Z::QB::kServiceScan);
  }

  // Reports the operation and hands back the one record the kit got for it.
  std::vector<uint8_t> Sent(const DriverOperation& operation, OperationReport* report = nullptr) {
    // Taken may follow at once, because an answered report means that the kit's callback has
    // already kept its copy. Records left over from earlier reports would be counted here too, so
    // a test that calls driver.Report directly has to drain them first.
    OperationReport made = driver.Report(operation);
    std::vector<KitEnd::Arrived> arrived = kit.Taken();
    // The report is handed out before the count is checked, so the caller has it even when the
    // record is not the only one.
    if (report != nullptr) *report = made;
    // ASSERT needs a function that returns void, so the count is expected here and the next line
    // leaves with an empty record.
    EXPECT_EQ(arrived.size(), 1u);
    if (arrived.size() != 1) return {};
    EXPECT_TRUE(Z::QB::CheckDriverRecord(arrived[0].record.data(), arrived[0].record.size(), nullptr));
    return arrived[0].record;
  }

  // The common operation of these tests. Value 1 is 5, which is what makes a condition "oprval(1)
  // == 5" match and "oprval(1) == 6" fail. The default actions hold a single bit, so one verdict
  // item is asked for.
  static DriverOperation FileWrite(uint32_t pid, uint64_t actions = 2) {
    DriverOperation write;
    write.operationClass = 1;
    write.operation = 2;
    write.pid = pid;
    write.thread = pid + 4;
    write.actions = actions;
    write.Value(0, OperationValue::WString(u"C:\\Users\\a\\Secret\\plan.txt"));
    write.Value(1, OperationValue::UInt32(5));
    return write;
  }

  KitEnd kit;
  TestSupport::Expressions expressions;
};

TEST_F(DriverOperationsTest, TheRecordCarriesTheOperationAndAnOpenItemPerAskedAction) {
  // 0x14 has two bits set, 0x4 and 0x10, so the driver must ask for two verdicts, the lower bit
  // first.
  DriverOperation operation = FileWrite(1000, 0x14);
  operation.processPath = u"C:\\Tools\\tool.exe";
  operation.processUid = std::vector<uint8_t>(16, 0xAB);
  operation.trigger = 3;
  operation.Value(4, OperationValue::String("plan.txt"));
  operation.Value(5, OperationValue::Bytes({1, 2, 3}));
  operation.Value(6, OperationValue::Int64(-7));
  // An empty string is a value that is set, with length 0. Indexes 2 and 3 are never given and
  // must read differently, as not set.
  operation.Value(7, OperationValue::WString(u""));
  std::vector<uint8_t> record = Sent(operation);
  ASSERT_FALSE(record.empty());
  Z::QB::Operation view(reinterpret_cast<const Z::QB::DriverRecord*>(record.data()), record.size());
  EXPECT_EQ(view.GetOperationClassId(), 1u);
  EXPECT_EQ(view.GetOperationId(), 2u);
  EXPECT_EQ(view.GetOperationType(), Z::QB::kOperationPre);
  EXPECT_EQ(view.GetProcessId(), 1000u);
  EXPECT_EQ(view.GetThreadId(), 1004u);
  EXPECT_EQ(view.GetTriggerEventOrLog(), 3u);
  EXPECT_EQ(std::u16string(view.GetProcessPath()), u"C:\\Tools\\tool.exe");
  std::string puid;
  // The 16 raw bytes come back as 32 upper-case hexadecimal digits.
  for (int i = 0; i < 16; ++i) puid += "AB";
  EXPECT_EQ(std::string(view.GetProcessUid()), puid);
  // The highest index given is 7, so the record has 8 values, with the gap at 2 and 3 counted in.
  ASSERT_EQ(view.GetValueCount(), 8u);
  EXPECT_EQ(std::u16string(view.GetValueWString(0)), u"C:\\Users\\a\\Secret\\plan.txt");
  EXPECT_EQ(view.GetValueUInt32(1), 5u);
  EXPECT_EQ(view.ValueType(2), Z::QB::kValueNotSet) << "a gap reads as not set";
  EXPECT_EQ(std::string(view.GetValueString(4)), "plan.txt");
  EXPECT_EQ(view.GetValueBufferSize(5), 3u);
  EXPECT_EQ(view.GetValueInt64(6), -7);
  EXPECT_EQ(view.GetValueWStringLength(7), 0u);
  ASSERT_EQ(view.GetVerdictCount(), 2u) << "one item per action bit";
  for (uint32_t i = 0; i < 2; ++i) {
    Z::QB::OperationVerdict item{};
    ASSERT_EQ(view.GetVerdict(i, &item), 0u);
    EXPECT_EQ(item.ActionID, i == 0 ? 0x4u : 0x10u);
    EXPECT_EQ(item.VerdictResult, 0u) << "undecided";
  }
  EXPECT_EQ(view.GetFilterCount(), 0u) << "no block, no persistent image: nothing to list";
}

TEST_F(DriverOperationsTest, ListsTheConditionsAnOperationMeetsInBlockOrder) {
  const auto layout = [&](uint64_t id, const char* expr) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = id,
                         .bytecode = expressions.Bytecode(expr)};
  };
  // Against the written values, 11 matches and 12 does not. The pattern of 13 says "secret" while
  // the path says "Secret", so it matches only because case is ignored.
  std::vector<ConditionLayout> conditions = {layout(11, "oprval(1) == 5"), layout(12, "oprval(1) == 6"),
                                           layout(13, "oprval(0) ### L\"**\\\\secret\\\\*\"")};
  conditions[2].type = kFilter;
  conditions[2].mode = 1;
  conditions[2].verdict = 0;
  // Of the actions 2 and 4 only 2 is asked. One shared bit is enough to list the condition, and it
  // is listed with its full mask of 6.
  conditions[2].actions = 6;
  conditions[2].name = "Z.Test#secret";
  // This and the next three conditions always evaluate to true and differ from the operation in
  // just one respect: its id, its phase, its action (8 & 2 is 0) or its class. Only the comparison
  // of these fields can keep them off the list.
  ConditionLayout otherOperation = layout(14, "true");
  otherOperation.operation = 3;
  ConditionLayout post = layout(15, "true");
  post.phase = Z::QB::kOperationPost;
  ConditionLayout otherAction = layout(16, "true");
  otherAction.actions = 8;
  ConditionLayout otherClass = layout(17, "true");
  otherClass.operationClass = 4;
  for (const ConditionLayout& c : {otherOperation, post, otherAction, otherClass}) conditions.push_back(c);
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000, TestSupport::PolicyBlock(conditions)), 0u);

  OperationReport report;
  const std::vector<uint8_t> record = Sent(FileWrite(1000), &report);
  // Condition 11 sets neither type nor mode, so it shows the layout's defaults, a rule in mode 2.
  const std::vector<Listed> expected = {{11, kRule, 2, 2, 2, ""}, {13, kFilter, 1, 0, 6, "Z.Test#secret"}};
  EXPECT_EQ(ListedIn(record), expected);
  ASSERT_EQ(report.conditions.size(), 2u);
  EXPECT_EQ(report.conditions[1].name, "Z.Test#secret");
  Z::QB::Operation view(reinterpret_cast<const Z::QB::DriverRecord*>(record.data()), record.size());
  // The index counts through the whole list of conditions, not through the filters alone: 13 is
  // the second one listed.
  EXPECT_EQ(std::string(view.GetFilterName(1)), "Z.Test#secret");

  EXPECT_TRUE(Ids(Sent(FileWrite(2000))).empty()) << "another process has no block";
  // A new block replaces the former one as a whole. Condition 11 would still match this write, yet
  // only 21 is listed.
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000, TestSupport::PolicyBlock({layout(21, "true")})), 0u);
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), std::vector<uint64_t>{21}) << "the last accepted block holds";
  (void)driver.Report(DriverOperation::ProcessStop(1000));
  // The stop is reported to the kit as well. Its record must be dropped here, or the next Sent
  // would find two.
  kit.Taken();
  EXPECT_TRUE(Ids(Sent(FileWrite(1000))).empty()) << "a stopped process's block goes with it";
}

TEST_F(DriverOperationsTest, TheListedConditionsAskTheirLogEntriesAndEvents) {
  const auto layout = [&](uint64_t id, uint32_t trigger, const char* expr) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .id = id, .trigger = trigger,
                         .bytecode = expressions.Bytecode(expr)};
  };
  // Condition 1 matches but asks for nothing, 2 matches and asks for trigger 2, and 3 asks for
  // trigger 1 but does not match.
  const TestSupport::PolicyBlockBytes block = TestSupport::PolicyBlock(
      {layout(1, 0, "true"), layout(2, 2, "oprval(1) == 5"), layout(3, 1, "oprval(1) == 6")});
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000, block), 0u);
  // The record's trigger joins the operation's own bits with those of the matching conditions: 0 |
  // 2 is 2, 1 | 2 is 3 and 2 | 2 stays 2. If condition 3 counted, each case would give 3.
  const struct {
    uint32_t asked, expected;
  } cases[] = {{0, 2}, {1, 3}, {2, 2}};  // the unmatched condition asks nothing
  for (const auto& c : cases) {
    DriverOperation write = FileWrite(1000);
    write.trigger = c.asked;
    const std::vector<uint8_t> record = Sent(write);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(Z::QB::LoadField<uint32_t>(record.data() + offsetof(Z::QB::DriverRecord, TriggerEventOrLog)), c.expected)
        << c.asked;
  }
}

TEST_F(DriverOperationsTest, NotificationsGoToTheAsynchronousPortWithTheirNames) {
  const auto layout = [&](uint64_t id, uint32_t type, const char* name) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .phase = Z::QB::kOperationPost, .type = type,
                         .actions = 2, .id = id, .bytecode = expressions.Bytecode("oprval(1) == 5"), .name = name};
  };
  // The asynchronous condition comes first in the block on purpose: the record must still put the
  // synchronous name in front.
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000,
                                   TestSupport::PolicyBlock({layout(31, kNotification, "Z.Test#after"),
                                                             layout(32, kSyncNotification, "Z.Test#before")})),
            0u);
  DriverOperation written = FileWrite(1000);
  // The block's conditions have the post phase, so they match only once the operation is marked as
  // done.
  written.post = true;
  OperationReport report = driver.Report(written);
  EXPECT_TRUE(report.Answered()) << "the empty answer of a notification";
  EXPECT_TRUE(report.answer.verdicts.empty());
  EXPECT_EQ(report.asyncNotifications, std::vector<std::string>{"Z.Test#after"});
  EXPECT_EQ(report.syncNotifications, std::vector<std::string>{"Z.Test#before"});
  std::vector<KitEnd::Arrived> arrived = kit.Taken();
  // Both notifications travel in one record; there is no message per name.
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].callback, 2u);
  Z::QB::Operation view(reinterpret_cast<const Z::QB::DriverRecord*>(arrived[0].record.data()),
                        arrived[0].record.size());
  EXPECT_EQ(view.GetOperationType(), Z::QB::kOperationPost);
  EXPECT_EQ(view.GetVerdictCount(), 0u) << "nothing is asked after the fact";
  // The two kinds share one list of names. With one synchronous name, index 0 is synchronous and
  // index 1 is the first asynchronous one.
  ASSERT_EQ(view.GetSyncNotificationCount(), 1u);
  ASSERT_EQ(view.GetAsyncNotificationCount(), 1u);
  EXPECT_EQ(std::string(view.GetNotificationName(0)), "Z.Test#before") << "synchronous names come first";
  EXPECT_EQ(std::string(view.GetNotificationName(1)), "Z.Test#after");
}

TEST_F(DriverOperationsTest, EachFamilyHasItsPortAndKind) {
  // Each row gives the class and flags of an operation, then the kind its record must have and the
  // callback that must get it. Class 1 alone is kind 1 on the scan callback; as low priority it
  // becomes kind 5 on the same callback, and after the fact kind 8 on the notification callback.
  const struct {
    uint64_t operationClass;
    bool post, lowPriority, logOnly;
    uint32_t kind, callback;
  } cases[] = {
      {1, false, false, false, 1, 1}, {1, false, true, false, 5, 1}, {4, false, false, false, 2, 1},
      {8, false, false, false, 3, 1}, {2, false, false, false, 4, 1}, {1, true, false, false, 8, 2},
      {2, true, false, false, 11, 2}, {1, false, false, true, 15, 3},
  };
  for (const auto& c : cases) {
    // The operation's id and values stay those of a file write throughout, so only the class and
    // the three flags can change the kind.
    DriverOperation operation = FileWrite(1000);
    operation.operationClass = c.operationClass;
    operation.post = c.post;
    operation.lowPriority = c.lowPriority;
    operation.logOnly = c.logOnly;
    const OperationReport report = driver.Report(operation);
    EXPECT_EQ(report.answer.outcome, c.logOnly ? Platform::Emu::DriverEmulator::Outcome::Delivered
                                               : Platform::Emu::DriverEmulator::Outcome::Answered)
        << "kind " << c.kind;
    // Taken empties the kit's list, so the records are gathered here across the polls instead of
    // being lost between two of them.
    std::vector<KitEnd::Arrived> arrived;
    // A log operation takes no answer: it may reach the kit after the report.
    EXPECT_TRUE(ZTest::WaitUntil([&] {
      for (KitEnd::Arrived& a : kit.Taken()) arrived.push_back(std::move(a));
      return !arrived.empty();
    }));
    ASSERT_EQ(arrived.size(), 1u) << "kind " << c.kind;
    EXPECT_EQ(arrived[0].callback, c.callback) << "kind " << c.kind;
    // The record's kind is read straight from its header, at byte 12.
    EXPECT_EQ(Z::QB::LoadField<uint32_t>(arrived[0].record.data() + 12), c.kind);
  }
}

TEST_F(DriverOperationsTest, TheAnswerTellsWhetherTheOperationMayGoOnAndWhoDecided) {
  // The answer's fields are result, result type and mode. An operation is denied only by result 2
  // together with mode 2; the last two rows differ in nothing but the mode.
  const struct {
    KitEnd::Item answer;
    bool denied;
  } cases[] = {
      {{0, 0, 0}, false},  // nobody decided
      {{1, 2, 2}, false},  // the kit allowed
      {{2, 1, 2}, true},   // a rule denied in production
      {{2, 1, 1}, false},  // a rule in test mode is only reported
  };
  for (const auto& c : cases) {
    kit.answer = c.answer;
    // Actions 6 ask for two verdicts, and the kit writes the same answer into both.
    OperationReport report;
    (void)Sent(FileWrite(1000, 6), &report);
    ASSERT_TRUE(report.Answered());
    ASSERT_EQ(report.answer.verdicts.size(), 2u);
    EXPECT_EQ(report.Denied(), c.denied) << c.answer.result << "/" << c.answer.mode;
    // There is a decider even where the result is 0, so callers find the undecided item here and
    // not a null pointer.
    ASSERT_NE(report.Decider(), nullptr);
    EXPECT_EQ(report.Decider()->action, 2u) << "the first item decides when all agree";
    EXPECT_EQ(report.Decider()->result, c.answer.result);
  }
}

TEST_F(DriverOperationsTest, ConditionsThatCannotRunNeverMatchAndAreToldOnce) {
  std::vector<uint8_t> damaged = expressions.Bytecode("true");
  damaged.back() ^= 0x01;  // its CRC no longer holds
  const auto layout = [&](uint64_t id, std::vector<uint8_t> code) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = id,
                         .bytecode = std::move(code)};
  };
  // The block is accepted although one of its conditions is damaged, and its other conditions stay
  // in use.
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000,
                                   TestSupport::PolicyBlock({layout(41, damaged),
                                                             layout(42, expressions.Bytecode("prop(\"pid\") == 4")),
                                                             layout(43, expressions.Bytecode("oprval(1) == 5"))})),
            0u);
  // Counts the violations that contain the phrase, so a message logged twice shows up as 2.
  const auto mentions = [&](const std::string& phrase) {
    size_t found = 0;
    for (const std::string& v : driver.Violations()) found += v.find(phrase) != std::string::npos ? 1 : 0;
    return found;
  };
  // The damage is told when the block arrives, before any operation has been reported.
  EXPECT_EQ(mentions("condition 41 of the block of process 1000 does not prepare"), 1u);
  // Condition 42 prepares, but its run fails on the function it calls, which counts as no match.
  // Condition 43 after it is still evaluated.
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), std::vector<uint64_t>{43});
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), std::vector<uint64_t>{43});
  EXPECT_EQ(mentions("condition 42 calls a function the driver does not offer"), 1u) << "told once, not per run";
  // One message for the damaged condition and one for the missing function; the second write adds
  // none.
  EXPECT_EQ(driver.Violations().size(), 2u);
  driver.ClearLogs();
}

TEST_F(DriverOperationsTest, PersistentRulesApplyToTheProcessesTheirMatchSelects) {
  const auto layout = [&](uint64_t id, uint32_t layer) {
    return ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = id, .layer = layer,
                         .bytecode = expressions.Bytecode("oprval(1) == 5")};
  };
  // A process match reads the start record of the acting process: value 1 is the new pid.
  const std::vector<uint8_t> image = TestSupport::PersistentImage(
      {{expressions.Bytecode("oprval(1) == uint32(1000)"), {layout(51, 1)}},
       {expressions.Bytecode("oprval(1) == uint32(2000)"), {layout(52, 1)}},
       {expressions.Bytecode("true"), {layout(53, 1)}}});
  ASSERT_EQ(TestSupport::SendImage(ports, image), 0u);
  Platform::Emu::ProcessStartFacts facts;
  facts.pid = 1000;
  facts.dosPath = u"C:\\Tools\\tool.exe";
  // The start is itself an operation the kit is asked about. It is allowed here, so the driver
  // keeps its record for the matches to read.
  kit.answer = {1, 2, 2};
  ASSERT_TRUE(Sent(DriverOperation::ProcessStart(facts)).size() != 0);
  kit.answer = {};
  // The start record holds pid 1000, which selects 51; 52 wants pid 2000, and 53 applies to
  // everyone.
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), (std::vector<uint64_t>{51, 53}));
  EXPECT_EQ(Ids(Sent(FileWrite(3000))), (std::vector<uint64_t>{53})) << "a process whose start the driver never saw";

  // The process's own block: its high-priority and persistent-layer conditions come first, the
  // persistent rules' next (the ones the block holds already not again), the lower layers last.
  ASSERT_EQ(TestSupport::SendBlock(ports, 1000, TestSupport::PolicyBlock({layout(60, 0), layout(51, 1), layout(70, 3)})),
            0u);
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), (std::vector<uint64_t>{60, 51, 53, 70}));

  // Only 53 came from the image alone, so it is the one that goes; 51 stays because the block
  // holds it too.
  ASSERT_EQ(TestSupport::SendImage(ports, {}), 0u);
  EXPECT_EQ(Ids(Sent(FileWrite(1000))), (std::vector<uint64_t>{60, 51, 70})) << "the empty image takes them away";
}

TEST_F(DriverOperationsTest, ADeniedStartLeavesNoStartRecordForThePersistentRules) {
  // The condition itself is always true, so an empty list later on can only come from the process
  // match finding no start record.
  const std::vector<uint8_t> image = TestSupport::PersistentImage(
      {{expressions.Bytecode("oprval(1) == uint32(1000)"),
        {ConditionLayout{.operationClass = 1, .operation = 2, .actions = 2, .verdict = 2, .id = 51, .layer = 1,
                       .bytecode = expressions.Bytecode("true")}}}});
  ASSERT_EQ(TestSupport::SendImage(ports, image), 0u);
  Platform::Emu::ProcessStartFacts facts;
  facts.pid = 1000;
  facts.dosPath = u"C:\\Tools\\tool.exe";
  // Result 2 in mode 2 denies the start, so the process never comes to be, and the driver must not
  // remember it as started.
  kit.answer = {2, 2, 2};
  OperationReport start;
  (void)Sent(DriverOperation::ProcessStart(facts), &start);
  EXPECT_TRUE(start.Denied());
  kit.answer = {};
  EXPECT_TRUE(Ids(Sent(FileWrite(1000))).empty());
}

}  // namespace
