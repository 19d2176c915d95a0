/*
 * Creates the event logger through the class registry, hands it events by way of its IHandler
 * interface and compares the captured log text with the expected dump, byte for byte. A fake
 * operation with plain fields stands behind the verdicts events, so a test sets fields, delivers
 * the event and reads the resulting text back. The log capture has to exist before the logger,
 * because the line logged at construction is counted and then cut off from what the tests read.
 * The fixture also compares the bytes of live objects before and after, so a reference that is not
 * given back fails the test that took it.
 */
#include "sdk/EventLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/IOperation.h"
#include "sdk/ClassRegistry.h"
#include "sdk/EventCommon.h"
#include "sdk/EventOperationVerdicts.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/TestObjects.h"

namespace {

using Z::Events::EventCommon;
using Z::Events::EventOperationVerdicts;
using Z::Events::IHandler;
using Z::Events::VerdictRecord;

// One typed value of the fake operation; only the member of its type is read.
struct Value {
  // A negative number is passed as its 64-bit two's complement and cut back by the getter: -128 is
  // stored as 0xFFFFFFFFFFFFFF80, and the int8 getter keeps the low byte 0x80, which is -128
  // again.
  explicit Value(uint32_t valueType, uint64_t value = 0) : type(valueType), number(value) {}
  // A string (13) or the bytes of a buffer (15).
  Value(uint32_t valueType, std::string bytes) : type(valueType), text(std::move(bytes)) {}
  // A wide string (14), its length getter answering `shown` when it is given.
  explicit Value(std::u16string units, uint32_t shown = 0xFFFFFFFF)
      : type(14), wide(std::move(units)), lengthShown(shown) {}

  // Not checked against the known types, so a test can also make a value of a type that has no
  // getter, such as 20.
  uint32_t type;
  uint64_t number = 0;
  std::string text;
  std::u16string wide;
  // 0xFFFFFFFF stands for "use the real size", so that one number cannot itself be given as a
  // false length.
  uint32_t lengthShown = 0xFFFFFFFF;  // what the length getter answers, when not the text's
};

// An operation as the hub would hand it over: every getter answers from plain fields, and
// the typed getters give 0 for an index past the end or of another type.
class FakeOperation final : public Z::QB::IOperation {
 public:
  uint64_t timestamp = 0;
  // Null unless a test sets it; the dump then shows the path as a failed conversion with status
  // 16.
  const Z::WChar* processPath = nullptr;
  const char* operationUid = "";
  const char* processUid = "";
  uint32_t operationType = 0;
  uint64_t classId = 0;
  uint64_t operationId = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint64_t actions = 0;
  // The operation's own action items, separate from the verdict records that are set on the event.
  // The dump needs both, so a test can give them different lengths.
  std::vector<Z::QB::OperationVerdict> items;
  std::vector<Value> values;
  // These lists borrow their texts. The tests fill them with string literals, which outlive the
  // operation.
  std::vector<const char*> filters;
  std::vector<const char*> syncNames;
  std::vector<const char*> asyncNames;

  uint64_t GetTimestamp() override { return timestamp; }
  const Z::WChar* GetProcessPath() override { return processPath; }
  const char* GetOperationUid() override { return operationUid; }
  const char* GetProcessUid() override { return processUid; }
  uint32_t GetOperationType() override { return operationType; }
  uint32_t GetTriggerEventOrLog() override { return 0; }
  uint64_t GetOperationClassId() override { return classId; }
  uint64_t GetOperationId() override { return operationId; }
  uint32_t GetProcessId() override { return processId; }
  uint32_t GetThreadId() override { return threadId; }
  uint64_t GetActions() override { return actions; }
  uint32_t GetVerdictCount() override { return static_cast<uint32_t>(items.size()); }
  // Past the end the answer is 16 and `out` keeps what it held, so a caller has to look at the
  // status before it reads the record.
  uint32_t GetVerdict(uint64_t index, Z::QB::OperationVerdict* out) override {
    if (index >= items.size()) return 16;
    *out = items[index];
    return 0;
  }
  uint32_t GetTestVerdictCount() override { return 0; }
  uint32_t GetTestVerdict(uint64_t, Z::QB::OperationVerdict*) override { return 16; }
  uint32_t GetValueCount() override { return static_cast<uint32_t>(values.size()); }
  // An index past the end answers 0, the same as a stored value of type 0, which the dump names
  // "invalid".
  uint32_t ValueType(uint64_t index) override { return index < values.size() ? values[index].type : 0; }
  // The numeric getters from here to GetValueWChar ask for their own type. If the logger picked
  // the wrong getter for a value, it would get 0 and the dump would differ, instead of showing a
  // number that happens to look right.
  uint8_t GetValueBool(uint64_t i) override { return static_cast<uint8_t>(Number(i, Z::QB::kValueBool)); }
  int8_t GetValueInt8(uint64_t i) override { return static_cast<int8_t>(Number(i, Z::QB::kValueInt8)); }
  uint8_t GetValueUInt8(uint64_t i) override { return static_cast<uint8_t>(Number(i, Z::QB::kValueUInt8)); }
  int16_t GetValueInt16(uint64_t i) override { return static_cast<int16_t>(Number(i, Z::QB::kValueInt16)); }
  uint16_t GetValueUInt16(uint64_t i) override { return static_cast<uint16_t>(Number(i, Z::QB::kValueUInt16)); }
  int32_t GetValueInt32(uint64_t i) override { return static_cast<int32_t>(Number(i, Z::QB::kValueInt32)); }
  uint32_t GetValueUInt32(uint64_t i) override { return static_cast<uint32_t>(Number(i, Z::QB::kValueUInt32)); }
  int64_t GetValueInt64(uint64_t i) override { return static_cast<int64_t>(Number(i, Z::QB::kValueInt64)); }
  uint64_t GetValueUInt64(uint64_t i) override { return Number(i, Z::QB::kValueUInt64); }
  uint8_t GetValueChar(uint64_t i) override { return static_cast<uint8_t>(Number(i, Z::QB::kValueChar)); }
  uint16_t GetValueWChar(uint64_t i) override { return static_cast<uint16_t>(Number(i, Z::QB::kValueWChar)); }
  // The pointer is borrowed from the stored value and stays good until the values change. Another
  // type gives an empty text rather than null.
  const char* GetValueString(uint64_t i) override {
    return Is(i, Z::QB::kValueString) ? values[i].text.c_str() : "";
  }
  uint32_t GetValueStringLength(uint64_t i) override {
    return Is(i, Z::QB::kValueString) ? Length(values[i], values[i].text.size()) : 0;
  }
  const Z::WChar* GetValueWString(uint64_t i) override {
    return Is(i, Z::QB::kValueWString) ? values[i].wide.c_str() : u"";
  }
  uint32_t GetValueWStringLength(uint64_t i) override {
    return Is(i, Z::QB::kValueWString) ? Length(values[i], values[i].wide.size()) : 0;
  }
  // The bytes are kept in a std::string, which may hold zero bytes, so the size has to come from
  // GetValueBufferSize and not from a terminator.
  const uint8_t* GetValueBuffer(uint64_t i) override {
    return Is(i, Z::QB::kValueBuffer) ? reinterpret_cast<const uint8_t*>(values[i].text.data()) : nullptr;
  }
  uint32_t GetValueBufferSize(uint64_t i) override {
    return Is(i, Z::QB::kValueBuffer) ? static_cast<uint32_t>(values[i].text.size()) : 0;
  }
  uint32_t GetFilterCount() override { return static_cast<uint32_t>(filters.size()); }
  const char* GetFilterName(uint64_t i) override { return i < filters.size() ? filters[i] : ""; }
  uint32_t GetAsyncNotificationCount() override { return static_cast<uint32_t>(asyncNames.size()); }
  uint32_t GetSyncNotificationCount() override { return static_cast<uint32_t>(syncNames.size()); }
  // With one synchronous and two asynchronous names, index 0 is the synchronous one, index 1
  // becomes 0 in the asynchronous list, index 2 becomes 1, and index 3 becomes 2, which is past
  // the end and gives an empty text.
  const char* GetNotificationName(uint64_t i) override {
    if (i < syncNames.size()) return syncNames[i];
    // The index is at least the number of synchronous names here, so the unsigned subtraction
    // cannot wrap.
    i -= syncNames.size();
    return i < asyncNames.size() ? asyncNames[i] : "";
  }
  // Null goes with the size 0 below: the fake has no raw record behind its getters.
  const void* GetRecord() override { return nullptr; }
  uint64_t GetRecordSize() override { return 0; }

 private:
  // The range is tested first, so the typed getters can index the values directly once this has
  // answered true.
  bool Is(uint64_t i, uint32_t type) const { return i < values.size() && values[i].type == type; }
  uint64_t Number(uint64_t i, uint32_t type) const { return Is(i, type) ? values[i].number : 0; }
  static uint32_t Length(const Value& value, size_t size) {
    return value.lengthShown != 0xFFFFFFFF ? value.lengthShown : static_cast<uint32_t>(size);
  }
};

// Makes a record for the event's side of a verdict. Its fixed texts appear in none of the expected
// dumps, because the action lines are filled from the operation's items.
VerdictRecord Verdict(uint64_t actionId) {
  VerdictRecord record;
  record.actionId = actionId;
  record.source = "src";
  record.category = "cat";
  record.rule = "rule";
  record.condition = "cond";
  return record;
}

class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the logger exists, so that the comparison in TearDown covers the logger itself.
    liveBefore_ = Z::LiveObjectBytes();
    logger_ = Z::SDK::ClassRegistry::Instance().Create(Z::Events::Logger::kClassId);
    ASSERT_NE(logger_, nullptr);
    // A second reference to the same object, in addition to the one from Create. TearDown gives
    // both back.
    handler_ = Z::QueryInterface<IHandler>(logger_);
    ASSERT_NE(handler_, nullptr);
    // Creating the logger has already logged its constructor line, and this count is where the
    // dumps begin.
    constructorLines_ = log_.Messages().size();
  }
  void TearDown() override {
    handler_->Release();
    logger_->Release();
    // Compared after both releases. An event or interface that a test forgot to release shows up
    // here as a difference.
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // The dumps logged since SetUp, as the one message of each entry.
  std::vector<std::string> Dumps() const {
    // Works on a copy of the messages, so the result does not change when more is logged later.
    std::vector<std::string> messages = log_.Messages();
    return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(constructorLines_), messages.end());
  }

  // Raises a verdicts event for the operation and the records, as the hub does, and answers
  // what the logger said.
  uint32_t DeliverOperation(FakeOperation* operation, const std::vector<VerdictRecord>& records, uint32_t level) {
    // The reference from Create belongs to this function and is given back once the logger has
    // answered. The operation stays the caller's and has to live until then.
    EventOperationVerdicts* event = EventOperationVerdicts::Create();
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(event->SetEvent(1700000000, "5E55", "operation", level), 0u);
    // May be null: one test uses this to deliver a verdicts event that has no operation.
    event->SetOperation(operation);
    event->SetVerdicts(records.data(), records.size());
    const uint32_t status = handler_->OnEvent(event);
    event->Release();
    return status;
  }

  // Constructed with the fixture, before SetUp runs, which is why it sees the line that the logger
  // logs when it is made.
  ZTest::LogCapture log_;
  Z::IObject* logger_ = nullptr;
  IHandler* handler_ = nullptr;
  size_t constructorLines_ = 0;
  int32_t liveBefore_ = 0;
};

TEST_F(EventLoggerTest, IsMadeByClassIdAndItsPhasesDoNothing) {
  EXPECT_STREQ(logger_->GetClassId(), "Z.Events.Logger");
  EXPECT_TRUE(logger_->Supports("Z.Events.IHandler"));
  auto* plugin = Z::QueryInterface<Z::IPlugin>(logger_);
  ASSERT_NE(plugin, nullptr);
  // The elements of a braced list are evaluated from left to right, so the phases run in the order
  // written, with Abort last.
  for (uint32_t status : {plugin->PreStart(), plugin->Start(), plugin->PostStart(), plugin->PreStop(),
                          plugin->Stop(), plugin->PostStop(), plugin->Abort(23, "Z.Other", 2)}) {
    EXPECT_EQ(status, 0u);
  }
  plugin->Release();
  // Comparing the whole list, not just its first entry, also shows that none of the phases logged
  // anything.
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"Logger::Logger"});
  EXPECT_EQ(log_.Tags(), std::vector<std::string>{"Z.Events.Logger"});
  EXPECT_EQ(log_.Levels(), std::vector<uint32_t>{5});
}

// A plain event is the empty line, the four header lines and the closing empty line, logged
// once at level 3.
TEST_F(EventLoggerTest, PlainEventIsOneEntryOfSixLines) {
  Z::IObject* object = EventCommon::Create(nullptr);
  ASSERT_NE(object, nullptr);
  // The arguments are the timestamp, the session id, the type and the level, as the expected lines
  // below show.
  static_cast<EventCommon*>(object)->Set(77, "abc", "session_start", 8);
  EXPECT_EQ(handler_->OnEvent(object), 0u);
  object->Release();
  EXPECT_EQ(Dumps(), std::vector<std::string>{
                         "\n"
                         "Session id               = abc\n"
                         "Level                    = information\n"
                         "UTC timestamp            = 77\n"
                         "Type                     = session_start\n"
                         "\n"});
  // The dump is the newest entry. The constructor's line before it has level 5.
  EXPECT_EQ(log_.Levels().back(), 3u);
  EXPECT_EQ(log_.Tags().back(), "Z.Events.Logger");
}

// Names exist for 0 and for each single level bit; every combination and every other bit is
// "unknown".
TEST_F(EventLoggerTest, LevelNames) {
  // 3 is 1 | 2, 72 is 64 | 8 and 129 is 128 | 1: a combination has no name even when one of its
  // bits has one.
  const std::vector<std::pair<uint32_t, const char*>> rows = {
      {0, "none"},        {1, "critical"},   {2, "error"},     {4, "warning"},  {8, "information"},
      {16, "verbose"},    {32, "debug"},     {3, "unknown"},   {64, "unknown"}, {128, "unknown"},
      {129, "unknown"},   {72, "unknown"},   {0xFFFFFFFF, "unknown"},
  };
  for (const auto& [level, name] : rows) EXPECT_STREQ(Z::Events::EventLevelName(level), name) << level;

  Z::IObject* object = EventCommon::Create(nullptr);
  static_cast<EventCommon*>(object)->Set(0, "", "x", 129);
  EXPECT_EQ(handler_->OnEvent(object), 0u);
  object->Release();
  ASSERT_EQ(Dumps().size(), 1u);
  // The leading line break ties the label to the start of a line, and the trailing one makes sure
  // that nothing follows the name.
  EXPECT_NE(Dumps()[0].find("\nLevel                    = unknown\n"), std::string::npos);
}

// The whole dump of an operation event: ten operation lines, five lines for each action that
// both the event and the operation have, the filters, both notification blocks (one numbering,
// synchronous first) and a value of every type.
TEST_F(EventLoggerTest, OperationEventDump) {
  FakeOperation operation;
  // One more than the event's own timestamp of 1700000000, so the dump would differ if the two
  // timestamp lines were mixed up.
  operation.timestamp = 1700000001;
  operation.processPath = u"C:\\Program Files\\\u00E9\\p.exe";
  operation.operationUid = "0A1B2C";
  operation.processUid = "FF00";
  operation.operationType = 0xFFFFFFFF;
  // The dump shows the low 32 bits as a signed number: 0x80000001 is -2147483647, and the upper
  // half 0x12345678 is dropped. The operation id 0xFFFFFFFE comes out as -2 in the same way.
  operation.classId = 0x1234567880000001ull;
  operation.operationId = 0xFFFFFFFE;
  // Above the largest signed 32-bit number, so it would turn negative if process ids were printed
  // as signed.
  operation.processId = 4000000000u;
  operation.threadId = 99;
  operation.actions = 0x8000000000000000ull;
  // The order is action id, verdict result, result type, mode and condition id. The condition id
  // is cut to its signed low half, so 0x00000001FFFFFFFE shows as -2, while the action id is
  // printed as the full unsigned 64 bits.
  operation.items = {
      Z::QB::OperationVerdict{7, 2, 3, 0xFFFFFFFF, 0x00000001FFFFFFFEull},
      Z::QB::OperationVerdict{18446744073709551615ull, 1, 0, 1, 0x0000000000000005ull},
  };
  operation.filters = {"f.one", "f.two"};
  operation.syncNames = {"sync.a"};
  operation.asyncNames = {"async.b", "async.c"};
  // Mostly the limits of each width, where a wrong sign or a wrong size would change the text. The
  // last value has a type the dump has no name for.
  operation.values = {
      Value{0},
      Value{1},
      Value{2, 1},
      Value{2, 0},
      Value{3, static_cast<uint64_t>(-128)},
      Value{4, 255},
      Value{5, static_cast<uint64_t>(-32768)},
      Value{6, 65535},
      Value{7, static_cast<uint64_t>(-2147483647 - 1)},
      Value{8, 4294967295u},
      Value{9, 0x8000000000000000ull},
      Value{10, 18446744073709551615ull},
      Value{11, 'Q'},
      Value{12, 0x20AC},
      Value{13, std::string("abc")},
      Value{u"w\u00E9"},
      Value{15, std::string("\x0A\xFF", 2)},
      Value{20},
  };
  // Three verdicts on the event; the operation has action items for the first two only.
  const std::vector<VerdictRecord> records = {Verdict(7), Verdict(8), Verdict(9)};
  // The items are paired with the records by position and not by id: the second record has id 8,
  // yet the second block shows 18446744073709551615 from the operation's item. The third record
  // has no partner and adds no lines.
  EXPECT_EQ(DeliverOperation(&operation, records, 128 | 1), 0u);

  // The position is not padded, so from 10 on the rest of the line moves one column to the right.
  // The buffer is written as upper-case hex without separators, and wide texts are written as
  // UTF-8.
  const std::string expected =
      "\n"
      "Session id               = 5E55\n"
      "Level                    = unknown\n"
      "UTC timestamp            = 1700000000\n"
      "Type                     = operation\n"
      "Operation class id       = -2147483647\n"
      "Operation id             = -2\n"
      "Operation type           = -1\n"
      "Operation uid            = 0A1B2C\n"
      "Timestamp                = 1700000001\n"
      "Process path             = C:\\Program Files\\\xC3\xA9\\p.exe\n"
      "Process id               = 4000000000\n"
      "Process uid              = FF00\n"
      "Thread id                = 99\n"
      "Actions                  = 9223372036854775808\n"
      "   Action id             = 7\n"
      "   Verdict result        = 2\n"
      "   Verdict result type   = 3\n"
      "   Mode                  = -1\n"
      "   Condition ID          = -2\n"
      "   Action id             = 18446744073709551615\n"
      "   Verdict result        = 1\n"
      "   Verdict result type   = 0\n"
      "   Mode                  = 1\n"
      "   Condition ID          = 5\n"
      "Filters                  = 2\n"
      "   f.one\n"
      "   f.two\n"
      "Sync notifications       = 1\n"
      "   sync.a\n"
      "Async notifications      = 2\n"
      "   async.b\n"
      "   async.c\n"
      "Values                   = 18\n"
      "    0 invalid\n"
      "    1 notset\n"
      "    2 bool               = true\n"
      "    3 bool               = false\n"
      "    4 int8               = -128\n"
      "    5 uint8              = 255\n"
      "    6 int16              = -32768\n"
      "    7 uint16             = 65535\n"
      "    8 int32              = -2147483648\n"
      "    9 uint32             = 4294967295\n"
      "    10 int64              = -9223372036854775808\n"
      "    11 uint64             = 18446744073709551615\n"
      "    12 char               = Q\n"
      "    13 wchar              = \xE2\x82\xAC\n"
      "    14 string             = abc (3 chars)\n"
      "    15 wstring            = w\xC3\xA9 (2 chars)\n"
      "    16 buffer             = 0AFF (2 bytes)\n"
      "    17 ?!? (3)\n"
      "\n";
  // Must stop the test when it fails, because the next line reads the first element.
  ASSERT_EQ(Dumps().size(), 1u);
  EXPECT_EQ(Dumps()[0], expected);
}

// No verdicts: no action lines, but the operation lines and every block. Wide texts that
// cannot be converted are written as the failure with its status.
TEST_F(EventLoggerTest, OperationWithoutVerdictsAndFailedConversions) {
  FakeOperation operation;
  // One item on the operation but no record on the event, so there is no pair and no action lines
  // appear.
  operation.items = {Z::QB::OperationVerdict{7, 2, 3, 4, 5}};
  // The text is one unit long but claims 2147483648. The conversion fails with 7, and the dump
  // still prints the claimed length after the failure.
  operation.values = {Value{u"x", 0x80000000u}};
  EXPECT_EQ(DeliverOperation(&operation, {}, 64 | 8), 0u);
  const std::string expected =
      "\n"
      "Session id               = 5E55\n"
      "Level                    = unknown\n"
      "UTC timestamp            = 1700000000\n"
      "Type                     = operation\n"
      "Operation class id       = 0\n"
      "Operation id             = 0\n"
      "Operation type           = 0\n"
      "Operation uid            = \n"
      "Timestamp                = 0\n"
      "Process path             = <string conversion failed : 16>\n"
      "Process id               = 0\n"
      "Process uid              = \n"
      "Thread id                = 0\n"
      "Actions                  = 0\n"
      "Filters                  = 0\n"
      "Sync notifications       = 0\n"
      "Async notifications      = 0\n"
      "Values                   = 1\n"
      "    0 wstring            = <string conversion failed : 7> (2147483648 chars)\n"
      "\n";
  ASSERT_EQ(Dumps().size(), 1u);
  EXPECT_EQ(Dumps()[0], expected);
}

// A verdicts event whose operation was never set shows only its event part.
TEST_F(EventLoggerTest, VerdictsEventWithoutOperationShowsItsHeader) {
  // The verdict on the event adds no lines either, since action lines need an operation to take
  // their values from.
  EXPECT_EQ(DeliverOperation(nullptr, {Verdict(1)}, 8), 0u);
  ASSERT_EQ(Dumps().size(), 1u);
  EXPECT_EQ(Dumps()[0],
            "\n"
            "Session id               = 5E55\n"
            "Level                    = information\n"
            "UTC timestamp            = 1700000000\n"
            "Type                     = operation\n"
            "\n");
}

// An object that is no event gives 16 and nothing is logged; below level 3 nothing is logged
// and the call still answers 0.
TEST_F(EventLoggerTest, RefusesNonEventsAndStaysQuietBelowLevelThree) {
  // A real object that lacks the event interface. It is refused with the same answer as null.
  ZTest::Plain* plain = ZTest::Plain::Make(nullptr);
  EXPECT_EQ(handler_->OnEvent(plain), 16u);
  EXPECT_EQ(handler_->OnEvent(nullptr), 16u);
  plain->Release();
  EXPECT_TRUE(Dumps().empty());

  // The level belongs to one shared logger instance, so it is put back right after the delivery.
  CX::Log::Logger::Instance().level = CX::Log::kWarning;
  FakeOperation operation;
  // Being quiet is not a failure: the status is 0, unlike the 16 for an object that is no event.
  EXPECT_EQ(DeliverOperation(&operation, {Verdict(1)}, 8), 0u);
  CX::Log::Logger::Instance().level = CX::Log::kDebug;
  EXPECT_TRUE(Dumps().empty());
}

}  // namespace
