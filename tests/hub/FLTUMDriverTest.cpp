// The driver plug-in over the emulated driver, beside a started operation manager: its phases,
// the records it passes on and the answers it gives, its driver options and the driver's lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hub/FLTUM.h"
#include "hub/IOperation.h"
#include "hub/PortClientState.h"
#include "platform/FilterManager.h"
#include "tests/hub/FLTUMFixture.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/DriverScope.h"
#include "tests/support/HubStandIn.h"
#include "tests/support/JsonValue.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/WaitUntil.h"

namespace {

using Platform::Emu::DriverEmulator;
using Platform::Emu::DriverPort;
using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;
using Z::QB::FLTUM;
using Options = std::vector<std::pair<uint32_t, uint64_t>>;
using Strings = std::vector<std::string>;

// The options in the order the plug-in sends them. The tests compare whole sequences, so a change
// of order fails them just as a missing option does.
constexpr uint32_t kOptionOrder[] = {70, 71, 72, 73, 74, 80, 81, 82, 83, 90, 91, 92, 93};

Options AllOptions(uint64_t value) {
  Options options;
  for (uint32_t option : kOptionOrder) options.emplace_back(option, value);
  return options;
}

// The callback slots belong to one instance shared by the whole process, not to a plug-in, so this
// sees a callback left behind by any of them.
bool AnyCallbackSet() {
  Z::QB::PortClientState& state = Z::QB::PortClientState::Instance();
  for (uint32_t kind = 1; kind <= 3; ++kind) {
    if (state.Callback(kind).function.load() != nullptr) return true;
  }
  return false;
}

// Matches the start of a line, not any place in it, so a test can leave out an ending that varies,
// such as the time after "took ".
bool Contains(const Strings& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) == 0; });
}

class FLTUMDriverTest : public HubTests::FLTUMFixture {};

// ---------------------------------------------------------------------------------------------
// Phases

TEST_F(FLTUMDriverTest, StartsTheLinkInThreeStagesAndTakesItDownInReverse) {
  StartAll();
  EXPECT_NE(plugin_->GetPortTable(), nullptr);
  EXPECT_EQ(plugin_->Manager(), static_cast<Z::QB::IOperationManager*>(hub_));
  Z::QB::PortClientState& state = Z::QB::PortClientState::Instance();
  for (uint32_t kind = 1; kind <= 3; ++kind) {
    // The plug-in registers itself as the context of each callback; that pointer is how a static
    // callback finds its object.
    EXPECT_EQ(state.Callback(kind).context.load(), plugin_) << kind;
    EXPECT_NE(state.Callback(kind).function.load(), nullptr) << kind;
  }
  EXPECT_EQ(OptionWrites(), AllOptions(1));
  // The notification list before the services, the filter list after the options.
  const std::vector<uint32_t> numbers = CommandNumbers();
  // Position of the first command with this number. A number that was not sent gives the length of
  // the list, which is less than no other position, so a missing command on the left of a
  // comparison fails it.
  const auto at = [&](uint32_t number) { return std::find(numbers.begin(), numbers.end(), number) - numbers.begin(); };
  EXPECT_LT(at(151), at(8398)) << "the scan service starts with 8398";
  EXPECT_LT(at(8394), at(70));
  EXPECT_LT(at(93), at(150));

  StopAll();
  EXPECT_FALSE(AnyCallbackSet());
  EXPECT_EQ(plugin_->Manager(), nullptr);
  EXPECT_EQ(plugin_->GetPortTable(), nullptr);
  // With the control link gone an option is refused with 21 and does not reach the driver.
  EXPECT_EQ(plugin_->SetOption(70, 1), 21u);
  EXPECT_TRUE(KitErrors().empty()) << testing::PrintToString(KitErrors());
}

// The driver's process start goes through the hub, which asks its interceptor; the verdict
// comes back to the driver in the record's item. The stop and a log operation take the
// asynchronous port.
TEST_F(FLTUMDriverTest, DriverRecordsReachTheHubAndTheVerdictReachesTheDriver) {
  auto* interceptor = Add<HubTests::Handler>("interceptor");
  interceptor->answer = {Z::QB::kVerdictDeny, 1};
  processes_->savePropsAnswer = 0;
  StartAll();
  ASSERT_EQ(hub_->RegisterProcessInterceptor(HubTests::Handler::kClassId), 0u);
  ASSERT_EQ(hub_->RegisterNotificationHandler(HubTests::Handler::kClassId, "Z.QB.OperationLog"), 0u);

  // A process start is answered on the same exchange, so the verdict can be checked at once.
  const DriverEmulator::Answer answer = driver_.Send(RecordBuilder::ProcessStart().Kind(4).Build().bytes);
  ASSERT_EQ(answer.outcome, DriverEmulator::Outcome::Answered);
  ASSERT_EQ(answer.verdicts.size(), 1u);
  EXPECT_EQ(answer.verdicts[0].action, 1u);
  EXPECT_EQ(answer.verdicts[0].result, Z::QB::kVerdictDeny);
  EXPECT_EQ(answer.verdicts[0].resultType, Z::QB::kVerdictByKit);
  EXPECT_EQ(internal_->added.Get(), Strings{"1 133000000000000000"}) << "a blocking start";

  EXPECT_EQ(driver_.Send(RecordBuilder::ProcessStop(4321).Kind(11).Build().bytes).outcome,
            DriverEmulator::Outcome::Answered);
  EXPECT_EQ(internal_->removed.Get().size(), 1u);
  // A log operation expects no reply: its outcome is Delivered, not Answered. The handler may
  // therefore run after Send returns, and the test has to wait for its call.
  EXPECT_EQ(driver_.Send(RecordBuilder().Class(1).Id(1).Post().Kind(15).Build().bytes).outcome,
            DriverEmulator::Outcome::Delivered);
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Contains(calls_.Get(), "interceptor notification"); }))
      << testing::PrintToString(calls_.Get());
}

// The callback fills the answer itself: the filter flags, and the record's items in place.
TEST_F(FLTUMDriverTest, TheScanAnswerCarriesTheFilterFlagsAndTheRecordsVerdictItems) {
  auto* handler = Add<HubTests::Handler>("handler");
  // The last value, 0xF0, is the filter flags that come back as the reply's result.
  handler->answer = {Z::QB::kVerdictAllow, 1, 2, 0xF0};
  StartAll();
  ASSERT_EQ(hub_->RegisterFilterHandler(HubTests::Handler::kClassId, "f"), 0u);
  const auto filtered = [] {
    // The actions value 7 has three bits set, so the record asks about three actions and
    // VerdictPerAction gives it three items. The condition's name is the one the handler was
    // registered under.
    return RecordBuilder().Class(1).Id(1).Pre().Actions(7).Condition(
        {.name = "f", .actions = 7, .type = Z::QB::kConditionFilter});
  };
  BuiltRecord withItems = filtered().VerdictPerAction().Build();
  BuiltRecord withoutItems = filtered().Build();
  BuiltRecord emptyItems = filtered().EmptyArrays().Build();
  BuiltRecord shortRecord = RecordBuilder::ProcessStart().Build();
  // Cut to a length that fails the record check, so the callback has no operation to hand to the
  // hub.
  shortRecord.bytes.resize(160);
  const struct {
    const char* label;
    BuiltRecord* record;
    uint64_t result;
    uint32_t dataSize;
  } cases[] = {
      {"three items", &withItems, 0xF0, 144},
      {"no verdict array", &withoutItems, 0xF0, 0},
      {"an empty verdict array", &emptyItems, 0xF0, 0},
      {"a 160-byte record", &shortRecord, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Z::QB::PortMessageInfo message{};
    message.Size = sizeof message;
    // The message points at the test's own bytes, which is what makes it possible to see below
    // that the verdicts were written in place.
    message.Record = reinterpret_cast<Z::QB::DriverRecord*>(c.record->bytes.data());
    message.RecordSize = static_cast<uint32_t>(c.record->bytes.size());
    message.Context = plugin_;
    Z::QB::PortReplyInfo reply{};
    reply.Size = sizeof reply;
    // Result and Data start with values the callback would not produce, so a field it forgot to
    // set cannot pass for one it cleared.
    reply.Result = 99;
    reply.Data = &reply;
    // Called directly, without the port client, so the plug-in has to be passed as the message's
    // context by hand.
    FLTUM::ScanObjectCbk(&message, &reply);
    EXPECT_EQ(reply.Result, c.result);
    EXPECT_EQ(reply.DataSize, c.dataSize);
    if (c.dataSize == 0) {
      EXPECT_EQ(reply.Data, nullptr);
    } else {
      // Data points into the record, not at a copy: the offset stored at byte 144 of the record
      // leads to the verdict array, and the items begin 8 bytes into it. The data size of 144 for
      // three items makes 48 bytes each.
      EXPECT_EQ(reply.Data, c.record->bytes.data() + c.record->Get<uint32_t>(144) + 8);
      // Index 2 is the last of the three items, so the verdict was written to the end of the array
      // and not just to its first item.
      EXPECT_EQ(c.record->VerdictAt(2).result, Z::QB::kVerdictAllow);
    }
  }
  EXPECT_EQ(KitErrors(), Strings{"ScanObjectCbk failed to create operation with size 160"});
}

// Records that fail the check come up from the port client to the plug-in, which logs each
// once with the size it was handed and answers as before: a scan message with result 0 and no
// data, a notification with the empty answer, a log operation with none.
TEST_F(FLTUMDriverTest, RefusedDriverRecordsAreLoggedOnceEachAndAnsweredAsBefore) {
  StartAll();
  std::vector<uint8_t> shortScan = RecordBuilder().Class(1).Id(1).Pre().Kind(1).Build().bytes;
  shortScan.resize(160);
  // Writes 160, little-endian, into the record's own size field at byte 8. The claimed and actual
  // sizes then agree, and the record is refused for being too short and not for a mismatch.
  std::memcpy(shortScan.data() + 8, "\xA0\0\0\0", 4);
  const std::vector<uint8_t> overclaiming = [] {
    BuiltRecord record = RecordBuilder().Class(1).Id(1).Pre().Kind(4).Build();
    // The opposite case: the record is whole but claims 64 bytes more than were sent.
    record.Put<uint32_t>(8, static_cast<uint32_t>(record.Size() + 64));
    return record.bytes;
  }();
  std::vector<uint8_t> badNotification = RecordBuilder().Class(1).Id(1).Post().Kind(9).Build().bytes;
  // One changed byte spoils the record while its length stays right, so the log line is expected
  // to give the full size.
  badNotification[32] = 'X';
  std::vector<uint8_t> badLog = RecordBuilder().Class(1).Id(1).Post().Kind(15).Build().bytes;
  badLog[32] = 'X';

  for (const std::vector<uint8_t>& scan : {shortScan, overclaiming}) {
    const DriverEmulator::Answer answer = driver_.Send(scan);
    ASSERT_EQ(answer.outcome, DriverEmulator::Outcome::Answered);
    EXPECT_EQ(answer.result, 0u);
    EXPECT_TRUE(answer.data.empty());
  }
  const DriverEmulator::Answer notified = driver_.Send(badNotification);
  ASSERT_EQ(notified.outcome, DriverEmulator::Outcome::Answered);
  // A refused notification still gets a reply of the full 40 bytes, so the driver is not left
  // without one.
  EXPECT_EQ(notified.size, 40u);
  EXPECT_EQ(driver_.Send(badLog).outcome, DriverEmulator::Outcome::Delivered);
  const std::string logLine =
      "OnLogOperationNotification failed to create operation with size " + std::to_string(badLog.size());
  // The log operation is handled asynchronously, so its line is waited for before the whole list
  // is compared.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Contains(KitErrors(), logLine); }));
  Strings expected = {"ScanObjectCbk failed to create operation with size 160",
                      "ScanObjectCbk failed to create operation with size " + std::to_string(overclaiming.size()),
                      "OperationNotifCbk failed to create operation with size " + std::to_string(badNotification.size()),
                      logLine};
  // Comparing the complete list, not searching it, is what proves that each refusal was logged
  // once and that nothing else was.
  EXPECT_EQ(KitErrors(), expected);
}

// Bears the hub's name and interface without being the hub.
struct HubName {
  static constexpr const char* kClassId = "Z.QB.OperationManager";
};
using Impostor = TestSupport::HubStandIn<HubName>;

// Runs the phases twice, first with no manager and then with an object that only looks like one.
// Both times the phases succeed, but no callback, option or scan service may appear.
TEST_F(FLTUMDriverTest, WithoutTheOperationManagerItStartsIdle) {
  for (const bool impostor : {false, true}) {
    SCOPED_TRACE(impostor ? "an impostor" : "nothing");
    // A separate owner and plug-in are used, because the fixture's own object manager also holds
    // the real hub.
    Z::ObjectManager* owner = Z::ObjectManager::Make(nullptr);
    FLTUM* plugin = FLTUM::Make(nullptr);
    Impostor* stand = impostor ? Impostor::Make(nullptr) : nullptr;
    if (stand != nullptr) {
      ASSERT_EQ(owner->AddObject(stand), 0u);
    }
    ASSERT_EQ(owner->AddObject(plugin), 0u);
    ASSERT_EQ(plugin->PreStart(), 0u);
    EXPECT_EQ(plugin->Start(), 0u);
    EXPECT_EQ(plugin->PostStart(), 0u);
    // Null in the second round too: bearing the right name and interface is not enough to be taken
    // for the hub.
    EXPECT_EQ(plugin->Manager(), nullptr);
    EXPECT_FALSE(AnyCallbackSet());
    EXPECT_TRUE(OptionWrites().empty());
    EXPECT_EQ(driver_.Connections(DriverPort::Process), 0u) << "no scan service";
    uint64_t startTime = 0;
    // The control link comes from PreStart and does not depend on the hub, so a query to the
    // driver still works.
    EXPECT_EQ(plugin->GetOption(152, &startTime), 0u) << "the control link is up";
    plugin->PreStop();
    plugin->Stop();
    plugin->PostStop();
    // The owner lets go of its objects first; the releases after it give up the references the
    // test got from Make.
    owner->RemoveAll();
    plugin->Release();
    if (stand != nullptr) stand->Release();
    owner->Release();
  }
}

// Two failures on the same plug-in, one in PreStart and one in Start. Each must undo what its own
// stage had begun, while the links of an earlier stage stay until Abort.
TEST_F(FLTUMDriverTest, AFailedStartStageLeavesNothingOfItsOwnRunning) {
  // The control connection: the driver does not load.
  driver_.FailLoad(static_cast<int32_t>(0x80070005));
  EXPECT_EQ(plugin_->PreStart(), FLTUM::kControlInitFailed);
  EXPECT_EQ(plugin_->GetPortTable(), nullptr);
  EXPECT_EQ(plugin_->SetOption(70, 1), 21u);
  ASSERT_EQ(KitErrors().size(), 1u);
  // Only the beginning of the line is compared; the code that follows is left open.
  EXPECT_EQ(KitErrors()[0].rfind("'QBFLTUM.init failed with code ", 0), 0u) << KitErrors()[0];

  // The asynchronous service: the scan service it started goes again.
  ASSERT_EQ(plugin_->PreStart(), 0u);
  ASSERT_EQ(hub_->Start(), 0u);
  driver_.FailConnect(DriverPort::Async, static_cast<int32_t>(0x80070005), 100);
  // Start connects the scan service before the asynchronous one, so this failure comes when there
  // is already something to take back.
  EXPECT_EQ(plugin_->Start(), FLTUM::kAsyncInitFailed);
  EXPECT_TRUE(Contains(KitErrors(), "Init(SXFLT_FEATURE_ASYNC) failed with error 5")) << testing::PrintToString(KitErrors());
  EXPECT_EQ(plugin_->Manager(), nullptr);
  EXPECT_EQ(driver_.Connections(DriverPort::Process), 0u);
  EXPECT_EQ(plugin_->Abort(FLTUM::kAsyncInitFailed, FLTUM::kClassId, 2), 0u);
  EXPECT_EQ(plugin_->GetPortTable(), nullptr) << "no PostStop follows an Abort: it gives the control link back";
  EXPECT_EQ(driver_.Connections(DriverPort::Control), 0u);
  EXPECT_EQ(plugin_->PostStop(), 0u) << "harmless after Abort";
}

// Serves only as a foreign address to occupy a callback slot; it has nothing to do if called.
void Elsewhere(const Z::QB::PortMessageInfo*, uint32_t, void*) {}

// The notification slot is taken: the plug-in registers nothing more and sends no options, and
// still comes up and reads the filter list.
TEST_F(FLTUMDriverTest, AFailedCallbackRegistrationIsLoggedAndThePlugInStillComesUp) {
  // The phases are run by hand and not through StartAll, because the slot has to be taken in
  // between: the port table exists after PreStart, and the plug-in registers its callbacks in
  // PostStart.
  ASSERT_EQ(plugin_->PreStart(), 0u);
  ASSERT_EQ(hub_->Start(), 0u);
  ASSERT_EQ(plugin_->Start(), 0u);
  ASSERT_EQ(hub_->PostStart(), 0u);
  const Z::QB::PortLibrary* ports = plugin_->GetPortTable();
  ASSERT_EQ(ports->SetCallback(Z::QB::kCallbackNotification, Z::QB::AsPortCallback(&Elsewhere), nullptr), 0u);
  EXPECT_EQ(plugin_->PostStart(), 0u);
  // StartAll was bypassed, so the fixture's flag is set here instead.
  started_ = true;
  // Error 183 is the Windows code for something that already exists, here the callback set above.
  EXPECT_EQ(KitErrors(), Strings{"SetCallback(QBFLT_CBK_NOTIF_OPERATION) failed with error 183"});
  Z::QB::PortClientState& state = Z::QB::PortClientState::Instance();
  EXPECT_EQ(state.Callback(Z::QB::kCallbackScanObject).function.load(), nullptr);
  EXPECT_EQ(state.Callback(Z::QB::kCallbackLogOperation).function.load(), nullptr);
  EXPECT_TRUE(OptionWrites().empty());
  EXPECT_EQ(CommandsOf(150).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Configuration and driver options

TEST_F(FLTUMDriverTest, EachSettingGoesToItsOptionAndOnlyIntegersCount) {
  StartAll();
  const Options ones = AllOptions(1);
  Options oneOff = ones;
  // Index 6 counts from 0: options 70 to 74 take 0 to 4, 80 is 5 and 81, which filter_registry
  // controls, is 6.
  oneOff[6].second = 0;  // 81
  Options distinct;
  // Each option gets a value of its own, 1072 for option 72 for example, so two settings sent to
  // each other's options would be noticed.
  for (uint32_t option : kOptionOrder) distinct.emplace_back(option, option + 1000);
  // The cases run one after another on the same plug-in. A setting that is absent or not an
  // integer counts as 1 and does not keep its last value: after the first case sends 0 for option
  // 81, the next expects 1 again. Neither an array nor null is read as settings. The two network
  // settings change nothing that is sent.
  const struct {
    const char* config;
    Options sent;
  } cases[] = {
      {R"({"filter_registry": 0})", oneOff},
      {R"({"filter_registry": false})", ones},
      {R"({"filter_registry": 0.0})", ones},
      {R"({"filter_registry": "0"})", ones},
      {R"([{"filter_registry": 0}])", ones},
      {"null", ones},
      {R"({"rules_network": 0, "notifications_network": 0})", ones},
      {R"({"status": 1070, "filter_filesystem": 1080, "filter_registry": 1081, "filter_images": 1082,
          "filter_processes": 1083, "rules_filesystem": 1071, "rules_registry": 1072, "rules_images": 1073,
          "rules_processes": 1074, "rules_network": 5, "notifications_filesystem": 1090,
          "notifications_registry": 1091, "notifications_images": 1092, "notifications_processes": 1093,
          "notifications_network": 6})",
       distinct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Drops the writes of the start and of the earlier cases, so the comparison sees this update
    // alone.
    driver_.ClearLogs();
    TestSupport::JsonValue config(c.config);
    EXPECT_EQ(plugin_->UpdateConfig(config.get()), 0u);
    EXPECT_EQ(OptionWrites(), c.sent);
  }
  // The network settings have no driver option but are still stored, at index 9 for the rules and
  // 14 for the notifications; the values come from the last case.
  EXPECT_EQ(plugin_->SettingValue(9), 5);
  EXPECT_EQ(plugin_->SettingValue(14), 6);
}

TEST_F(FLTUMDriverTest, ARefusedOptionIsLoggedAndTheRestAreStillSent) {
  StartAll();
  driver_.ClearLogs();
  driver_.FailCommand(72, static_cast<int32_t>(0x80070005));
  TestSupport::JsonValue config("{}");
  // The update succeeds although one option was refused; the refusal shows only in the log.
  EXPECT_EQ(plugin_->UpdateConfig(config.get()), 0u);
  EXPECT_EQ(KitErrors(), Strings{"SetOption(FILTER_COMMAND_USE_RULES_REGS) failed with error 5"});
  std::vector<uint32_t> asked;
  for (const DriverEmulator::Command& command : driver_.Commands()) {
    // Takes the commands as they were asked, including the refused 72, and keeps the range that
    // holds the options. The list must still have all 13 in their order.
    if (command.command >= 70 && command.command <= 93) asked.push_back(command.command);
  }
  EXPECT_EQ(asked, std::vector<uint32_t>(std::begin(kOptionOrder), std::end(kOptionOrder)));
}

// Settings made before a start do not survive it, while an update after the stop is stored without
// being sent.
TEST_F(FLTUMDriverTest, EveryStartBeginsWithAllSettingsAtOneAndAStoppedLinkSendsNothing) {
  TestSupport::JsonValue off(R"({"status": 0})");
  ASSERT_EQ(plugin_->UpdateConfig(off.get()), 0u);
  StartAll();
  EXPECT_EQ(OptionWrites(), AllOptions(1));
  StopAll();
  driver_.ClearLogs();
  TestSupport::JsonValue five(R"({"status": 5})");
  EXPECT_EQ(plugin_->UpdateConfig(five.get()), 0u);
  // The new value is kept although there is no link to send it over.
  EXPECT_EQ(plugin_->SettingValue(0), 5);
  EXPECT_TRUE(driver_.Commands().empty());
}

// ---------------------------------------------------------------------------------------------
// Operation lists

// Notes the process id of every operation a list hands out.
uint32_t NotePid(Z::QB::IOperation* operation, void* context) {
  // The context is the caller's vector of process ids, passed through an untyped pointer, so a
  // query using this callback must hand over exactly that type.
  static_cast<std::vector<uint32_t>*>(context)->push_back(operation->GetProcessId());
  return 0;
}

std::vector<uint8_t> Record(uint32_t pid) { return RecordBuilder().Class(1).Id(1).Post().Process(pid).Build().bytes; }

// A list answer of the driver's layout: {needed, count}, then each record with its length.
std::vector<uint8_t> ListAnswer(uint32_t needed, uint32_t count, const std::vector<std::vector<uint8_t>>& records,
                                uint32_t padTo = 0) {
  std::vector<uint8_t> answer(8);
  std::memcpy(answer.data(), &needed, 4);
  std::memcpy(answer.data() + 4, &count, 4);
  for (const std::vector<uint8_t>& record : records) {
    // A record shorter than padTo is stored with the larger length, and the resize fills the rest
    // with zeros. With padTo at 5900 each entry takes 5904 bytes, counting its length field.
    const uint32_t length = std::max<uint32_t>(static_cast<uint32_t>(record.size()), padTo);
    const size_t at = answer.size();
    answer.resize(at + 4 + length);
    std::memcpy(answer.data() + at, &length, 4);
    std::memcpy(answer.data() + at + 4, record.data(), record.size());
  }
  return answer;
}

// PreStart alone is enough here, because the lists are asked over the control link and need
// neither the hub nor the services.
TEST_F(FLTUMDriverTest, EachListIsAskedWithItsOwnCommandAndBuffer) {
  ASSERT_EQ(plugin_->PreStart(), 0u);
  using Query = uint32_t (FLTUM::*)(Z::QB::OperationListCallback, void*);
  const struct {
    Query query;
    uint32_t command;
    uint32_t buffer;
  } cases[] = {
      {&FLTUM::QueryOperationList, 150, 0x80000},
      {&FLTUM::QueryNotificationList, 151, 32768},
      {&FLTUM::QueryDriverOperations, 164, 0x80000},
      {&FLTUM::QueryDriverOperations2, 165, 0x80000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    driver_.ClearLogs();
    driver_.QueueListRecord(c.command, Record(11));
    std::vector<uint8_t> shortRecord = Record(12);
    // The bad record stands between two good ones, so the walk must step over it and go on to
    // reach process 13.
    shortRecord.resize(160);
    driver_.QueueListRecord(c.command, shortRecord);
    driver_.QueueListRecord(c.command, Record(13));
    std::vector<uint32_t> pids;
    EXPECT_EQ((plugin_->*c.query)(&NotePid, &pids), 0u);
    EXPECT_EQ(pids, (std::vector<uint32_t>{11, 13})) << "the short record is skipped";
    const std::vector<DriverEmulator::Command> asked = CommandsOf(c.command);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].outSize, c.buffer + 16) << "the port client adds the answer header";
  }
  EXPECT_TRUE(KitErrors().empty()) << "records skipped for a caller are not logged";
  // The logged count is 3 although the caller got two records: it includes the one that was
  // skipped.
  EXPECT_TRUE(Contains(log_.Messages(), "QuerySXFLTOperationList command 165 nOperations 3 took "));
  EXPECT_EQ(plugin_->PostStop(), 0u);
}

TEST_F(FLTUMDriverTest, AListTooLargeForItsBufferIsAskedOnceMoreWithRoomToSpare) {
  ASSERT_EQ(plugin_->PreStart(), 0u);
  // 100 records of 5900 bytes: more than 512 KiB, less than the regrown buffer.
  std::vector<std::vector<uint8_t>> records;
  // The answer takes 8 + 100 * 5904 = 590408 bytes: more than the first buffer of 524288, less
  // than the 668192 asked for the second time.
  for (uint32_t pid = 0; pid < 100; ++pid) records.push_back(Record(pid));
  driver_.SetAnswer(150, ListAnswer(600000, 100, records, 5900));
  std::vector<uint32_t> pids;
  EXPECT_EQ(plugin_->QueryOperationList(&NotePid, &pids), 0u);
  EXPECT_EQ(pids.size(), 100u);
  const std::vector<DriverEmulator::Command> asked = CommandsOf(150);
  ASSERT_EQ(asked.size(), 2u);
  // The second request asks for 68192 bytes more than the 600000 the driver named, which leaves
  // room for a list that grows between the two requests.
  EXPECT_EQ(asked[1].outSize, 668192u + 16);
  EXPECT_TRUE(Contains(log_.Messages(), "QuerySXFLTOperationList command 150 buffer too small, need 600000"));

  // Too small again: no third request, nothing delivered.
  driver_.ClearLogs();
  // With 120 records the answer takes 8 + 120 * 5904 = 708488 bytes, so even the enlarged buffer
  // cannot hold it.
  for (uint32_t pid = 100; pid < 120; ++pid) records.push_back(Record(pid));
  driver_.SetAnswer(150, ListAnswer(600000, 100, records, 5900));
  pids.clear();
  // Failing with 23 after the second attempt keeps the query from looping against a driver whose
  // list keeps outgrowing the buffer.
  EXPECT_EQ(plugin_->QueryOperationList(&NotePid, &pids), 23u);
  EXPECT_TRUE(pids.empty());
  EXPECT_EQ(CommandsOf(150).size(), 2u);
  EXPECT_TRUE(Contains(log_.Messages(), "QuerySXFLTOperationList command 150 nOperations 0 took "));
  EXPECT_EQ(plugin_->PostStop(), 0u);
}

// The walk may trust neither the count nor a length field in the answer. It hands out the records
// that lie wholly inside and then ends without an error.
TEST_F(FLTUMDriverTest, AListWalkStopsWhereTheAnswerEnds) {
  ASSERT_EQ(plugin_->PreStart(), 0u);
  std::vector<uint8_t> cut = ListAnswer(0, 2, {Record(22), Record(23)});
  const uint32_t huge = 0x80000;  // the second record's length field: past the buffer
  // The second length field lies after the 8-byte header, the first record's 4-byte length and the
  // first record itself.
  std::memcpy(cut.data() + 8 + 4 + Record(22).size(), &huge, 4);
  const struct {
    const char* label;
    std::vector<uint8_t> answer;
    std::vector<uint32_t> pids;
  } cases[] = {
      {"no records", ListAnswer(0, 0, {}), {}},
      {"a count past the records", ListAnswer(0, 5, {Record(21)}), {21}},
      {"a length past the answer", cut, {22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    driver_.SetAnswer(164, c.answer, 1);
    std::vector<uint32_t> pids;
    // A list that ends early still returns 0; the caller keeps the records that came before the
    // end.
    EXPECT_EQ(plugin_->QueryDriverOperations(&NotePid, &pids), 0u);
    EXPECT_EQ(pids, c.pids);
  }
  EXPECT_EQ(plugin_->PostStop(), 0u);
}

// Without a caller the plug-in's own routines take the records: the notification list read at
// Start goes to the notification road, the filter list read at PostStart to the filter road
// without anyone waiting.
TEST_F(FLTUMDriverTest, TheListsReadAtStartTakeTheHubsRoads) {
  auto* recorder = Keep(HubTests::Recorder::Make(nullptr));
  processes_->savePropsAnswer = 0;
  // The records are queued before StartAll because the plug-in reads both lists while it starts.
  driver_.QueueListRecord(151, Record(31));
  std::vector<uint8_t> shortRecord = Record(32);
  // This record fails the check as well. Here the plug-in's own routine takes the list, so the
  // refusal is logged, unlike in a query made for a caller.
  shortRecord.resize(160);
  driver_.QueueListRecord(151, shortRecord);
  driver_.QueueListRecord(150, RecordBuilder::ProcessStart().Build().bytes);
  StartAll();
  EXPECT_EQ(recorder->notifications.Get(), Strings{"0"}) << "one notification, worker 0";
  EXPECT_EQ(KitErrors(), Strings{"OnNotificationObject failed to create operation with size 160"});
  // The leading 0 tells this start from one the driver is waiting on, which is recorded with a
  // leading 1.
  EXPECT_EQ(internal_->added.Get(), Strings{"0 133000000000000000"}) << "not blocking";
}

}  // namespace
