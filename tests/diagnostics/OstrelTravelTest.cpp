/*
 * Checks how OstrelTravel turns operation records, policies, process rules and condition sets into
 * JSON dumps, and where it puts them. The first tests call its static functions directly: path
 * building, value decoding and document building need no running recorder. The later ones use the
 * OstrelTravelRecorder fixture, which starts a recorder and points it at a temporary folder. There
 * the order is fixed: configure, open a recording, record, close, and then read the files back,
 * because the writes are queued and closing waits for them. Json strips layout blanks so that
 * expected texts can be written compactly, and Doc holds a value for the length of a scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/IConditionSets.h"
#include "diagnostics/OstrelTravel.h"
#include "platform/Modules.h"
#include "policy/AllRules.h"
#include "sdk/Buffer.h"
#include "sdk/ObjectManager.h"
#include "sdk/QueryInterface.h"
#include "storage/IIDGen.h"
#include "tests/diagnostics/DumpFixtures.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/RecordBuilder.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace ZTest {
namespace {

using Z::Debug::OstrelTravel;
using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;
using TestSupport::TypedValue;
using Strings = std::vector<std::string>;

// Each 16-bit unit is cut to one char, so the result is faithful for ASCII text, which is what the
// expected strings here hold.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
std::string Narrow(const Z::WString& text) { return std::string(text.begin(), text.end()); }

// The value's JSON text without the layout blanks outside strings.
std::string Json(const Z::IValue* value) {
  // WriteJSON hands over a buffer that the caller releases. On failure the function returns a text
  // that is no JSON, so a comparison with an expected value fails visibly.
  Z::Util::IBuffer* buffer = nullptr;
  if (value->WriteJSON(&buffer) != 0) return "<fails>";
  // The text is copied by the buffer's size, without relying on a closing zero byte, and before
  // the buffer is released.
  const std::string text(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
  buffer->Release();
  std::string compact;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      compact += c;
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // In "a\" b" the blank after the escaped quote is still inside the string and is kept.
      if (c == '\\' && i + 1 < text.size()) compact += text[++i];
      if (c == '"') quoted = false;
      continue;
    }
    // Reached outside strings only, so a blank that belongs to a name or a text survives and still
    // counts in the comparison.
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') quoted = true;
    compact += c;
  }
  return compact;
}

// A value for a scope.
struct Doc {
  // Takes the one reference that New returns, and the destructor gives it back. Copying is deleted
  // because two holders would release the same reference twice.
  Doc() : value(Z::Value::New()) {}
  ~Doc() { value->Release(); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  Z::IValue* operator->() const { return value; }
  Z::IValue* value;
};

// ---------------------------------------------------------------------------------------------
// File names and folders

struct SplitCase {
  const char16_t* path;
  const char* expected;  // "base|extension"
};

// Both slash kinds end a folder name, and the last dot counts only after the last slash:
// "C:\dir.d\plain" has no extension, and "app.tar.gz" splits into "app.tar" and "gz". A name that
// starts with its only dot gets an empty base.
TEST(OstrelTravelPaths, FileNameSplitsTheLastComponentAtItsLastDot) {
  const SplitCase cases[] = {
      {u"C:\\Windows\\notepad.exe", "notepad|exe"}, {u"C:\\tools\\run", "run|"},
      {u"/opt/app.tar.gz", "app.tar|gz"},           {u"C:\\dir.d\\plain", "plain|"},
      {u"", "|"},                                    {u"unknown", "unknown|"},
      {u"C:\\dir\\.hidden", "|hidden"},
  };
  // Base and extension are joined with '|' so that one comparison covers both and shows which side
  // an empty part is on.
  for (const SplitCase& c : cases) {
    Z::WString base, extension;
    OstrelTravel::SplitFileName(c.path, base, extension);
    EXPECT_EQ(Narrow(base) + "|" + Narrow(extension), c.expected) << Narrow(std::u16string(c.path));
  }
}

// 32 upper-case hex digits, the form in which dumps are named. The first two pairs, 0A and 1B,
// become the folder levels of a deep path.
constexpr const char* kMd5 = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// The path and the folders, one a line, with '/' for the host's separator.
std::string Joined(const OstrelTravel::WriteJob& job) {
  // The folders keep the order of the job's list, so the comparison also fixes that a parent comes
  // before its child, the order in which they have to be created.
  std::string text = Narrow(job.path);
  for (const Z::WString& folder : job.directories) text += "\n" + Narrow(folder);
  for (char& c : text) {
    if (c == static_cast<char>(Platform::kHostPathSeparator)) c = '/';
  }
  return text;
}

// The root must end with a separator, as the family's folder name is appended to it directly: "R/"
// gives "R/zsdk_policies".
TEST(OstrelTravelPaths, FamiliesAndTheTwoMd5Levels) {
  const Z::WString root = u"R/";
  OstrelTravel::WriteJob simple, deep, operation, process, conditions;
  // The flag after the root chooses simple paths. With true the file lies right in the family's
  // folder; with false two folders named after the first four MD5 digits come between, here 0A/1B.
  OstrelTravel::PoliciesPath(root, true, kMd5, simple);
  EXPECT_EQ(Joined(simple), std::string("R/zsdk_policies/") + kMd5 + ".json\nR/zsdk_policies");
  OstrelTravel::PoliciesPath(root, false, kMd5, deep);
  EXPECT_EQ(Joined(deep), std::string("R/zsdk_policies/0A/1B/") + kMd5 +
                              ".json\nR/zsdk_policies\nR/zsdk_policies/0A\nR/zsdk_policies/0A/1B");
  // The second flag is false for a notification, which selects "notifications" instead of
  // "filters". The three numbers after it become nested folders in the order class, operation,
  // type.
  OstrelTravel::OperationsPath(root, true, false, 2, 16, 2, kMd5, operation);
  EXPECT_EQ(Joined(operation), std::string("R/zsdk_operations/notifications/2/16/2/") + kMd5 +
                                   ".json\nR/zsdk_operations\nR/zsdk_operations/notifications\n"
                                   "R/zsdk_operations/notifications/2\nR/zsdk_operations/notifications/2/16\n"
                                   "R/zsdk_operations/notifications/2/16/2");
  // The process folder is the executable's base name and extension joined by '_'. The underscore
  // stays when there is no extension, so "run" gives "run_" while "scan.exe" gives "scan_exe".
  OstrelTravel::ProcessesPath(root, true, u"start", u"C:\\a\\run", kMd5, process);
  EXPECT_EQ(Joined(process), std::string("R/zsdk_processes/start/run_/") + kMd5 +
                                 ".json\nR/zsdk_processes\nR/zsdk_processes/start\nR/zsdk_processes/start/run_");
  // An empty process path leaves just the "_". The job's path has no extension here, because a
  // condition recording writes a .dat and a .json file under the same name.
  OstrelTravel::ConditionsPath(root, true, u"", kMd5, conditions);
  EXPECT_EQ(Joined(conditions),
            std::string("R/zsdk_conditions/_/") + kMd5 + "\nR/zsdk_conditions\nR/zsdk_conditions/_");
}

// ---------------------------------------------------------------------------------------------
// Typed values and the decoded record

struct TypedCase {
  TypedValue value;
  const char* expected;
};

// The key names the element type, and a scalar and an array of that type share it: true is written
// under "b" and so is [true,false,true]. Whether the value is a JSON array tells them apart.
TEST(OstrelTravelValues, EveryTypeCodeUnderItsKey) {
  const std::u16string wide = u"d\u00e9j\u00e0";
  const std::vector<char16_t> wideChars(wide.begin(), wide.end());
  // Numbers stay numbers as long as they fit a signed 64-bit integer. The largest uint64 does not
  // and becomes a text, also inside an array, where 1 and "18446744073709551615" stand side by
  // side. Boolean bytes other than zero read as true, so 7 does too.
  const TypedCase cases[] = {
      {TypedValue::NotSet(), R"({"":null})"},
      {TypedValue::Bool(true), R"({"b":true})"},
      {TypedValue::Int8(-5), R"({"i8":-5})"},
      {TypedValue::UInt8(250), R"({"u8":250})"},
      {TypedValue::Int16(-300), R"({"i16":-300})"},
      {TypedValue::UInt16(65000), R"({"u16":65000})"},
      {TypedValue::Int32(-70000), R"({"i32":-70000})"},
      {TypedValue::UInt32(4000000000u), R"({"u32":4000000000})"},
      {TypedValue::Int64(std::numeric_limits<int64_t>::min()), R"({"i64":-9223372036854775808})"},
      {TypedValue::UInt64(5), R"({"u64":5})"},
      {TypedValue::UInt64(std::numeric_limits<uint64_t>::max()), R"({"u64":"18446744073709551615"})"},
      {TypedValue::Float32(1.5f), R"({"f32":1.500000})"},
      {TypedValue::Float64(-0.25), R"({"f64":-0.250000})"},
      {TypedValue::Char(static_cast<char>(0xE9)), R"({"ch":-23})"},
      {TypedValue::WChar(u'\u00e9'), R"({"wch":233})"},
      {TypedValue::Array(Z::QB::kTypeString, "abc", 3, 3), R"({"sz":"abc"})"},
      {TypedValue::Array(Z::QB::kTypeWString, wideChars), R"({"wsz":"d\u00E9j\u00E0"})"},
      {TypedValue::Array(Z::QB::kTypeBoolArray, std::vector<uint8_t>{1, 0, 7}), R"({"b":[true,false,true]})"},
      {TypedValue::Array(Z::QB::kTypeInt8Array, std::vector<int8_t>{-1, 2}), R"({"i8":[-1,2]})"},
      {TypedValue::Array(Z::QB::kTypeUInt8Array, std::vector<uint8_t>{255, 0}), R"({"u8":[255,0]})"},
      {TypedValue::Array(Z::QB::kTypeInt16Array, std::vector<int16_t>{-2}), R"({"i16":[-2]})"},
      {TypedValue::Array(Z::QB::kTypeUInt16Array, std::vector<uint16_t>{65535}), R"({"u16":[65535]})"},
      {TypedValue::Array(Z::QB::kTypeInt32Array, std::vector<int32_t>{-3, 3}), R"({"i32":[-3,3]})"},
      {TypedValue::Array(Z::QB::kTypeUInt32Array, std::vector<uint32_t>{4294967295u}), R"({"u32":[4294967295]})"},
      {TypedValue::Array(Z::QB::kTypeInt64Array, std::vector<int64_t>{-4}), R"({"i64":[-4]})"},
      {TypedValue::Array(Z::QB::kTypeUInt64Array, std::vector<uint64_t>{1, ~uint64_t{0}}),
       R"({"u64":[1,"18446744073709551615"]})"},
      {TypedValue::Array(Z::QB::kTypeFloat32Array, std::vector<float>{0.5f}), R"({"f32":[0.500000]})"},
      {TypedValue::Array(Z::QB::kTypeFloat64Array, std::vector<double>{2.0, -1.0}), R"({"f64":[2.000000,-1.000000]})"},
      {TypedValue::Array(Z::QB::kTypeCharArray, std::vector<int8_t>{-128, 65}), R"({"ch":[-128,65]})"},
      {TypedValue::Array(Z::QB::kTypeWCharArray, std::vector<uint16_t>{0xFFFF}), R"({"wch":[65535]})"},
      {TypedValue::Array(Z::QB::kTypeUInt32Array, std::vector<uint32_t>{}), R"({"u32":[]})"},
  };
  // One record carries the whole table, so value i of the decoded array belongs to row i. This
  // also checks that decoding one item, such as an empty array, does not shift the items after it.
  RecordBuilder builder;
  for (const TypedCase& c : cases) builder.Value(c.value);
  const BuiltRecord record = builder.Build();
  Doc data;
  ASSERT_EQ(OstrelTravel::FillOperationData(record.Record(), data.value), 0u);
  const Z::IValue* values = data->Member("Values");
  // An assertion, since the loop below uses the decoded count as an index into the table.
  ASSERT_EQ(values->ArrayCount(), static_cast<int32_t>(std::size(cases)));
  for (int32_t i = 0; i < values->ArrayCount(); ++i) {
    EXPECT_EQ(Json(values->Element(i)), cases[i].expected) << "value " << i;
  }
}

// A code-14 text is read within its count, not up to a zero byte further on, and its ill-formed
// bytes are replaced; a number JSON cannot hold, or a code the dump does not know, leaves an
// empty object.
TEST(OstrelTravelValues, TextsWithinTheirCountAndUnwritableValuesEmpty) {
  // A hand-built item: the type code in byte 0 and, for a text, the offset of its data in byte 8.
  // Offset 16 counts from the item's start and leads to the count, and the characters follow at
  // byte 24.
  uint8_t item[64] = {};
  item[0] = Z::QB::kTypeString;
  const uint32_t offset = 16;
  std::memcpy(item + 8, &offset, 4);
  // The count covers two of the six characters stored below. Reading up to the zero byte would
  // give "abcdef" instead of "ab".
  const uint32_t count = 2;
  std::memcpy(item + 16, &count, 4);
  std::memcpy(item + 24, "abcdef", 7);
  Doc value;
  EXPECT_EQ(OstrelTravel::WriteTypedValue(item, value.value), 0u);
  EXPECT_EQ(Json(value.value), R"({"sz":"ab"})");
  // Bytes that are not UTF-8 would make the whole file unwritable.
  std::memcpy(item + 24, "a\xFF", 2);
  // The same item with its two counted bytes changed: 'a' stays, and 0xFF, which cannot occur in
  // UTF-8, comes out as U+FFFD. The call still succeeds.
  EXPECT_EQ(OstrelTravel::WriteTypedValue(item, value.value), 0u);
  EXPECT_EQ(Json(value.value), R"({"sz":"a\uFFFD"})");
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it. Notification names go through the
  // same replacement as typed texts, so a cut-off sequence at the end of a name does not spoil the
  // document.
  const BuiltRecord named = RecordBuilder().Class(1).Id(1).Pre().SyncNotification("Z.A#\xC3").Build();
  Doc data;
  ASSERT_EQ(OstrelTravel::FillOperationData(named.Record(), data.value), 0u);
  EXPECT_EQ(Json(data->Member("SyncNotifications")), R"([{"Name":"Z.A#\uFFFD"}])");

  // JSON has no NaN or infinity.
  uint8_t number[16] = {Z::QB::kTypeFloat64};
  // A scalar lies in the item itself at byte 8, so no offset is involved. The NaN is copied in as
  // raw bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(number + 8, &nan, 8);
  EXPECT_EQ(OstrelTravel::WriteTypedValue(number, value.value), 16u);
  // The value still held the "sz" text of the calls before, so the empty object shows that a
  // refused item also clears what was there.
  EXPECT_EQ(Json(value.value), "{}");
  const float infinity = std::numeric_limits<float>::infinity();
  number[0] = Z::QB::kTypeFloat32;
  std::memcpy(number + 8, &infinity, 4);
  EXPECT_EQ(OstrelTravel::WriteTypedValue(number, value.value), 16u);

  // One past the last known type code. It gives the same outcome as a number that cannot be
  // written: 16 and an empty object.
  item[0] = Z::QB::kTypeLast + 1;
  EXPECT_EQ(OstrelTravel::WriteTypedValue(item, value.value), 16u);
  EXPECT_EQ(Json(value.value), "{}");
}

// The comparison fixes the names, the order and the nesting of the document's members, so renaming
// or moving one in the writer shows up here.
TEST(OstrelTravelOperations, DecodesTheRecordInItsMemberOrder) {
  // The items are added in an order other than the document's: the synchronous notification goes
  // in first but is written last. The operation UID with all 64 bits set comes out as -1, a signed
  // number, unlike a uint64 value, which would become a text.
  const BuiltRecord record = RecordBuilder()
                                 .Class(2)
                                 .Id(1)
                                 .Pre()
                                 .Trigger(3)
                                 .Process(4242)
                                 .Thread(17)
                                 .OperationUid(~uint64_t{0})
                                 .Flags(0x40)
                                 .Actions(5)
                                 .ProcessUid({0x0A, 0xFF})
                                 .ProcessPath(u"C:\\app.exe")
                                 .Verdict({.action = 4, .result = 2, .resultType = 1, .mode = 2, .condition = 9})
                                 .TestVerdict({.action = 1, .result = 1})
                                 .Value(TypedValue::UInt32(7))
                                 .Condition({.name = "watch", .actions = 1, .type = 1, .verdict = 2, .id = 8})
                                 .SyncNotification("Z.A#sync")
                                 .AsyncNotification("Z.B#async")
                                 .AsyncNotification("Z.C#async")
                                 .Build();
  Doc document;
  // The first true asks for the filter form, with a begin and an end time, the blocking and
  // priority members and both flag members. The last number, 99, is the begin time read back
  // below.
  ASSERT_EQ(OstrelTravel::BuildOperationDocument(record.Record(), record.Size(), 3, true, true, false, 1, 2, 99,
                                                 document.value),
            0u);
  Strings members;
  for (int32_t i = 0; i < document->MemberCount(); ++i) members.emplace_back(document->MemberName(i));
  EXPECT_EQ(members, (Strings{"begin_micro_seconds_timestamp", "end_micro_seconds_timestamp", "operation_size",
                              "thread_id", "blocking_is_enabled", "is_low_priority_thread", "in_filter_flags",
                              "out_filter_flags", "data"}));
  EXPECT_EQ(document->Member("begin_micro_seconds_timestamp")->GetInt(0), 99);
  EXPECT_EQ(document->Member("operation_size")->GetInt(0), static_cast<int64_t>(record.Size()));
  // The process UID is written as hex digits without separators, 0A FF giving "0AFF". Verdict
  // fields not set in the builder appear as 0 rather than being left out.
  EXPECT_EQ(Json(document->Member("data")),
            "{\"OperationType\":1,\"TriggerEventOrLog\":3,\"OperationClassID\":2,\"OperationID\":1,"
            "\"OperationUID\":-1,\"OperationFlags\":64,\"ProcessID\":4242,\"ProcessUID\":\"0AFF\","
            "\"ProcessPath\":\"C:\\\\app.exe\",\"ThreadID\":17,\"Actions\":5,"
            "\"Verdicts\":[{\"ActionID\":4,\"VerdictResult\":2,\"VerdictResultType\":1,\"Mode\":2,\"ConditionID\":9}],"
            "\"TestVerdicts\":[{\"ActionID\":1,\"VerdictResult\":1,\"VerdictResultType\":0,\"Mode\":0,"
            "\"ConditionID\":0}],\"Values\":[{\"u32\":7}],"
            "\"Conditions\":[{\"Name\":\"watch\",\"Actions\":1,\"Mode\":2,\"ConditionType\":1,\"VerdictResult\":2,"
            "\"ConditionID\":8}],"
            "\"AsyncNotifications\":[{\"Name\":\"Z.B#async\"},{\"Name\":\"Z.C#async\"}],"
            "\"SyncNotifications\":[{\"Name\":\"Z.A#sync\"}]}");

  // A notification: one time stamp, no filter members; a record without items has empty arrays.
  const BuiltRecord bare = RecordBuilder().Class(1).Id(4).Post().Build();
  Doc notification;
  // With false in the place of the filter flag the document is a notification. The other
  // arguments, 1 and 2 among them, are passed as before, but no member is written for the filter
  // flags.
  ASSERT_EQ(OstrelTravel::BuildOperationDocument(bare.Record(), bare.Size(), 3, false, true, true, 1, 2, 99,
                                                 notification.value),
            0u);
  members.clear();
  for (int32_t i = 0; i < notification->MemberCount(); ++i) members.emplace_back(notification->MemberName(i));
  EXPECT_EQ(members, (Strings{"micro_seconds_timestamp", "operation_size", "thread_id", "data"}));
  const Z::IValue* data = notification->Member("data");
  // Missing texts are empty strings, not null and not absent members, so a reader of the dump can
  // rely on the members being there.
  EXPECT_EQ(Json(data->Member("ProcessUID")), "\"\"");
  EXPECT_EQ(Json(data->Member("ProcessPath")), "\"\"");
  for (const char* array : {"Verdicts", "TestVerdicts", "Values", "Conditions", "AsyncNotifications",
                            "SyncNotifications"}) {
    EXPECT_EQ(Json(data->Member(array)), "[]") << array;
  }
}

// The process path's field is overwritten with 100000, far more than this small record can hold.
// The builder must refuse with 16 instead of following it out of the record.
TEST(OstrelTravelOperations, BrokenRecordIsRefused) {
  BuiltRecord record = RecordBuilder().Class(1).Id(1).Pre().ProcessPath(u"C:\\x").Build();
  record.Put<uint32_t>(record.at.processPath, 100000);
  Doc document;
  EXPECT_EQ(OstrelTravel::BuildOperationDocument(record.Record(), record.Size(), 0, true, false, false, 0, 0, 0,
                                                 document.value),
            16u);
  // A null record of size 0 gets the same code as a damaged one.
  EXPECT_EQ(OstrelTravel::BuildOperationDocument(nullptr, 0, 0, true, false, false, 0, 0, 0, document.value), 16u);
}

// ---------------------------------------------------------------------------------------------
// Conditions

// The identifier generator's data for condition ids: the four texts with their zero bytes.
class FakeNames final : public Z::Util::IIDGen {
 public:
  // Maps a condition id to its texts in one string: plugin, category, rule and condition name,
  // each closed by a zero byte.
  std::map<uint64_t, std::string> data;

  // Only GetData has content to give. Asking for an identifier fails with a nonzero code, and the
  // deleting calls report success without touching the map.
  uint32_t GetID(uint64_t*, const char*, const void*, uint64_t) override { return 23; }
  uint32_t DeleteID(const char*, uint64_t) override { return 0; }
  uint32_t DeleteDomain(const char*) override { return 0; }
  uint32_t Clear() override { return 0; }
  // Answers only for the recorder's own condition domain, so a lookup under another domain fails
  // like an unknown id. On failure the out pointer is left untouched; on success the caller owns
  // the object and must release it.
  uint32_t GetData(const char* domain, uint64_t id, IData** out) override {
    const auto found = data.find(id);
    if (std::strcmp(domain, OstrelTravel::kConditionDomain) != 0 || found == data.end()) return 3;
    *out = new Bytes(found->second);
    return 0;
  }

 private:
  // Holds its own copy of the bytes, so it does not depend on the map entry. There is no reference
  // count: the first Release deletes it, and the pointer from Data ends with it.
  class Bytes final : public IData {
   public:
    explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
    void Release() override { delete this; }
    const void* Data() override { return bytes_.data(); }
    uint64_t Size() override { return bytes_.size(); }

   private:
    std::string bytes_;
  };
};

// Conditions of the same class and operation share one operation object, so the first two lie
// together under class 2, operation 1, and the third opens class 8. The type decides which members
// appear: of these, a rule has a verdict and match values, and filters and notifications have a
// name.
TEST(OstrelTravelConditions, ConditionObjectsByClassAndOperation) {
  FakeConditions conditions;
  // The action mask is written as a list of its set bits: 0x9 gives [1,8]. The flags and match
  // values are written as texts.
  conditions.Add(FakeConditions::kPre, {.classId = 2, .operationId = 1, .conditionId = 7, .matchValues = 6,
                                        .flags = ~uint64_t{0}, .actions = 0x9, .type = 0, .verdict = 2, .slot = 3});
  // The name adds its characters and a zero byte to the written size: the unnamed rule has 116,
  // and "Z.T#f" makes it 122.
  conditions.Add(FakeConditions::kPre,
                 {.classId = 2, .operationId = 1, .conditionId = 8, .umValues = 1, .type = 1, .status = 1,
                  .trigger = 2, .name = "Z.T#f"});
  // The stated name length of 1000 exceeds the whole condition, whose size is 118, so the name
  // reads as empty. The unknown status 9 becomes "?!?", as do the texts of an id the generator
  // does not have.
  conditions.Add(FakeConditions::kPre, {.classId = 8, .operationId = 4, .type = 3, .status = 9, .name = "n",
                                        .nameLengthOverride = 1000});
  conditions.Add(FakeConditions::kPost, {.operationType = 2, .type = 4});
  FakeNames names;
  // The length is given because a string built from the literal alone would stop at the first zero
  // byte. It counts the four closing zeros: 5 + 4 + 5 + 5 = 19.
  names.data[7] = std::string("plug\0cat\0rule\0cond\0", 19);
  // Three texts only: the fourth stays unknown.
  names.data[8] = std::string("p\0c\0r\0", 6);

  Doc pre, post;
  ASSERT_EQ(OstrelTravel::FillConditionSet(&conditions, FakeConditions::kPre, &names, pre.value), 0u);
  // The generator is optional: with null the set is still filled and the call returns 0.
  ASSERT_EQ(OstrelTravel::FillConditionSet(&conditions, FakeConditions::kPost, nullptr, post.value), 0u);
  EXPECT_EQ(Json(pre.value),
            "{\"classes\":[{\"id\":2,\"operations\":[{\"id\":1,\"conditions\":["
            "{\"name\":\"cond\",\"description\":\"?!?\",\"operation_class_id\":2,\"operation_id\":1,"
            "\"operation_type\":\"pre\",\"status\":\"production\",\"verdict_result\":\"deny\","
            "\"match_values\":\"6\",\"expr\":\"n\\/a\",\"trigger_log_event\":0,\"actions\":[1,8],"
            "\"extras\":{\"slot\":3,\"plugin_name\":\"plug\",\"category_name\":\"cat\",\"rule_name\":\"rule\","
            "\"condition_id\":7,\"type\":\"rule\",\"metas\":0,\"condition_flags\":\"18446744073709551615\","
            "\"size\":116,\"bytecode_size\":4}},"
            "{\"name\":\"?!?\",\"description\":\"?!?\",\"operation_class_id\":2,\"operation_id\":1,"
            "\"operation_type\":\"pre\",\"status\":\"test\",\"filter_name\":\"Z.T#f\",\"um_values\":\"1\","
            "\"expr\":\"n\\/a\",\"trigger_log_event\":2,\"actions\":[],"
            "\"extras\":{\"slot\":0,\"plugin_name\":\"p\",\"category_name\":\"c\",\"rule_name\":\"r\","
            "\"condition_id\":8,\"type\":\"filter\",\"metas\":0,\"condition_flags\":\"0\",\"size\":122,"
            "\"bytecode_size\":4}}]}]},"
            "{\"id\":8,\"operations\":[{\"id\":4,\"conditions\":["
            "{\"name\":\"?!?\",\"description\":\"?!?\",\"operation_class_id\":8,\"operation_id\":4,"
            "\"operation_type\":\"pre\",\"status\":\"?!?\",\"notification_name\":\"\",\"expr\":\"n\\/a\","
            "\"trigger_log_event\":0,\"actions\":[],"
            "\"extras\":{\"slot\":0,\"plugin_name\":\"?!?\",\"category_name\":\"?!?\",\"rule_name\":\"?!?\","
            "\"condition_id\":0,\"type\":\"sync_notification\",\"metas\":0,\"condition_flags\":\"0\","
            "\"size\":118,\"bytecode_size\":4}}]}]}]}");
  // An asynchronous filter without a name text.
  const Z::IValue* condition =
      post->Member("classes")->Element(0)->Member("operations")->Element(0)->Member("conditions")->Element(0);
  EXPECT_EQ(Json(condition->Member("operation_type")), "\"post\"");
  // A name that is not there reads "?!?", while the overlong one above reads as an empty text, so
  // the dump keeps the two cases apart.
  EXPECT_EQ(Json(condition->Member("filter_name")), "\"?!?\"");
  EXPECT_FALSE(condition->HasMember("verdict_result"));
  EXPECT_EQ(Json(condition->Member("extras")->Member("type")), "\"asyncfilter\"");
}

// ---------------------------------------------------------------------------------------------
// The recorder

// The recorder in an object manager, dumping into a folder of its own.
class OstrelTravelRecorder : public ::testing::Test {
 protected:
  // Start takes the module's folder as the dump folder, so the temporary folder has to be set
  // after it. The separator at the end is needed because the family's folder name is appended
  // directly.
  void SetUp() override {
    manager = Z::ObjectManager::Make(nullptr);
    recorder = OstrelTravel::Make(nullptr);
    manager->AddObject(recorder);
    ASSERT_EQ(recorder->Start(), 0u);
    const std::u16string dump = TestSupport::Wide(folder.Path().string()) + Platform::kHostPathSeparator;
    recorder->SetDumpFolder(Z::WString(dump.begin(), dump.end()));
  }
  // Closing comes first, so that queued writes are done before the recorder stops and before the
  // temporary folder goes. It also runs for tests that closed the recording themselves or did not
  // open one. The fixture's own reference to the recorder is given back last, after the manager
  // has let go of it.
  void TearDown() override {
    recorder->CloseRecording();
    recorder->Stop();
    manager->RemoveAll();
    manager->Release();
    recorder->Release();
  }
  // Malformed JSON fails the test here, so the returned code speaks for UpdateConfig alone.
  uint32_t Configure(const char* json) {
    Doc config;
    EXPECT_EQ(config->ReadJSON(json), 0u);
    return recorder->UpdateConfig(config.value);
  }

  // The test framework builds a new fixture for each test, so no test sees another's files. As a
  // member the folder outlives TearDown.
  TestSupport::TempFolder folder;
  Z::ObjectManager* manager = nullptr;
  OstrelTravel* recorder = nullptr;
};

// Uses a recorder of its own, since the fixture's already has the temporary folder set. Before
// Start the dump folder is empty.
TEST_F(OstrelTravelRecorder, StartTakesTheModuleFolder) {
  OstrelTravel* fresh = OstrelTravel::Make(nullptr);
  EXPECT_EQ(Narrow(fresh->DumpFolder()), "");
  // This recorder is in no object manager, so the identifier generator cannot be found. Start
  // reports that in one line on standard output and still succeeds; the capture surrounds just
  // this call so that the line can be compared whole.
  testing::internal::CaptureStdout();
  ASSERT_EQ(fresh->Start(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to get interface 'Z.Util.IIDGen'\n");
  const std::string dump = Narrow(fresh->DumpFolder());
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.back(), static_cast<char>(Platform::kHostPathSeparator));
  EXPECT_TRUE(std::filesystem::is_directory(dump)) << dump;
  fresh->Stop();
  fresh->Release();
}

// Recording while closed is no error: the call returns 0 and drops the record. Both sides are
// tried, before the first opening and after a close, and an opened recording without records
// leaves no file either.
TEST_F(OstrelTravelRecorder, NothingIsWrittenOutsideARecording) {
  const BuiltRecord record = RecordBuilder().Class(1).Id(1).Pre().Build();
  EXPECT_EQ(recorder->RecordOperation(record.Record(), record.Size(), 1, true, true, false, 0, 0, 5), 0u);
  ASSERT_EQ(recorder->OpenRecording(), 0u);
  ASSERT_EQ(recorder->CloseRecording(), 0u);
  EXPECT_EQ(recorder->RecordOperation(record.Record(), record.Size(), 1, true, true, false, 0, 0, 5), 0u);
  EXPECT_TRUE(Files(folder.Path()).empty());
}

// Each family's file lies where its content's MD5 says, and holds that content.
TEST_F(OstrelTravelRecorder, EveryFamilyNamedByItsContent) {
  // Several threads, so the files may be finished in another order than they were recorded. The
  // checks below go by path and content and do not depend on that order.
  ASSERT_EQ(Configure(R"({"threads": 3})"), 0u);
  ASSERT_EQ(recorder->OpenRecording(), 0u);
  const BuiltRecord filter = RecordBuilder().Class(1).Id(2).Pre().Build();
  const BuiltRecord notification = RecordBuilder().Class(2).Id(16).Post().Build();
  ASSERT_EQ(recorder->RecordOperation(filter.Record(), filter.Size(), 1, true, true, false, 0, 0, 5), 0u);
  ASSERT_EQ(recorder->RecordOperation(notification.Record(), notification.Size(), 1, false, true, false, 0, 0, 5),
            0u);
  // The store has two references to give back: the one from Create, and the one from
  // QueryInterface. It is stopped and released before the recording closes, so the queued policy
  // dump must not need it any more.
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  ASSERT_EQ(store->Start(), 0u);
  auto* rules = Z::QueryInterface<Z::Policy::IAllRules>(store);
  ASSERT_EQ(recorder->RecordPolicy(rules), 0u);
  rules->Release();
  store->Stop();
  store->Release();
  TestSupport::RulesStore process(TestSupport::RulesStoreOptions{.path = "C:\\Tools\\scan.exe"});
  ASSERT_EQ(recorder->RecordProcessRules(process.image, u"start"), 0u);
  BlockWriter conditions;
  // Class 4 is added before class 1, and the last condition has operation type 2, which puts it
  // into the post set while the other two go to pre.
  ASSERT_EQ(conditions.Add({.classId = 4, .operationId = 2, .type = 1, .name = "Z.T#f"}), 0u);
  ASSERT_EQ(conditions.Add({.classId = 1, .operationId = 1, .type = 0, .verdict = 1}), 0u);
  ASSERT_EQ(conditions.Add({.classId = 1, .operationId = 8, .operationType = 2, .type = 2, .name = "Z.T#n"}), 0u);
  const std::string raw = "raw condition bytes";
  // The raw bytes go unchanged into the .dat file, and their MD5 names both files of the pair. Of
  // the two numbers, the second comes back as "crc32_new".
  ASSERT_EQ(recorder->RecordConditions(process.image, 1, 2, conditions.Get(), raw.data(), raw.size()), 0u);
  // Without a condition set the call is refused. The raw bytes, and so the file names, would be
  // the same as before, so it is the return code that carries this check.
  EXPECT_EQ(recorder->RecordConditions(process.image, 1, 2, nullptr, raw.data(), raw.size()), 16u);
  // Must come before the files are listed: it waits for the pool, and a file still being written
  // would fail its MD5 check.
  ASSERT_EQ(recorder->CloseRecording(), 0u);

  std::map<std::string, std::string> families;
  for (const auto& [path, content] : Files(folder.Path())) {
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash + 1);
    const std::string md5 = name.substr(0, 32);
    // Three naming rules meet here. A .dat file holds the raw bytes and is named by them, a
    // condition .json takes the name of its .dat partner and so not of its own content, and the
    // other families are named by their own content.
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".dat") {
      EXPECT_EQ(content, raw);
      EXPECT_EQ(md5, UpperMd5(raw.data(), raw.size()));
    } else if (path.rfind("zsdk_conditions/", 0) == 0) {
      EXPECT_EQ(md5, UpperMd5(raw.data(), raw.size())) << path;
    } else {
      EXPECT_EQ(md5, UpperMd5(content.data(), content.size())) << path;
    }
    // Collects what follows the 32 digits, folder by folder. Files come in path order, so the
    // condition folder gives ".dat .json ", and a second file in a family would show as an extra
    // entry.
    families[path.substr(0, slash)] += name.substr(32) + " ";
    Doc parsed;
    if (name.substr(32) == ".json") {
      EXPECT_EQ(parsed->ReadJSON(content.c_str()), 0u) << path;
    }
    if (path.rfind("zsdk_conditions/", 0) != 0 || name.substr(32) != ".json") continue;
    // The writer's classes and operations, in its order, each condition in its set.
    const Z::IValue* data = parsed->Member("data");
    EXPECT_EQ(parsed->Member("crc32_new")->GetInt(0), 2);
    const Z::IValue* pre = data->Member("conditions")->Member("pre")->Member("classes");
    // Each operation becomes "class/operation:count", so one filter condition in class 4,
    // operation 2 gives "4/2:1".
    Strings shape;
    for (int32_t c = 0; c < pre->ArrayCount(); ++c) {
      const Z::IValue* operations = pre->Element(c)->Member("operations");
      for (int32_t o = 0; o < operations->ArrayCount(); ++o) {
        shape.push_back(std::to_string(pre->Element(c)->Member("id")->GetInt(0)) + "/" +
                        std::to_string(operations->Element(o)->Member("id")->GetInt(0)) + ":" +
                        std::to_string(operations->Element(o)->Member("conditions")->ArrayCount()));
      }
    }
    // Sorted so that the check does not depend on the order in which the set lists its classes.
    std::sort(shape.begin(), shape.end());
    EXPECT_EQ(shape, (Strings{"1/1:1", "4/2:1"}));
    const Z::IValue* post = data->Member("conditions")->Member("post")->Member("classes");
    // An assertion, because the next line takes element 0.
    ASSERT_EQ(post->ArrayCount(), 1);
    EXPECT_EQ(Json(post->Element(0)->Member("operations")->Element(0)->Member("conditions")->Element(0)->Member(
                  "notification_name")),
              "\"Z.T#n\"");
    EXPECT_TRUE(data->Member("process")->Member("props")->HasMember("file.path"));
  }
  EXPECT_EQ(families, (std::map<std::string, std::string>{
                          {"zsdk_operations/filters/1/2/1", ".json "},
                          {"zsdk_operations/notifications/2/16/2", ".json "},
                          {"zsdk_policies", ".json "},
                          {"zsdk_processes/start/scan_exe", ".json "},
                          {"zsdk_conditions/scan_exe", ".dat .json "},
                      }));
}

TEST_F(OstrelTravelRecorder, DeepPathsAndTheSettingsTheyFollow) {
  struct ConfigCase {
    const char* json;
    bool simplePaths;
    uint32_t threads;
  };
  // The rows run in order on one recorder. The second names no thread count and expects the 2 that
  // the first had set, so moving rows changes what they check. Simple paths need a number: true
  // turns them off again after the row before had turned them on. A thread count given as text or
  // below zero reads as 0.
  const ConfigCase cases[] = {
      {R"({"simplePaths": 0, "threads": 2})", false, 2},
      {R"({"simplePaths": 1})", true, 2},
      {R"({"simplePaths": true, "threads": "4"})", false, 0},
      {R"({"threads": -1})", false, 0},
      {R"({"simplePaths": 1, "threads": 1})", true, 1},
  };
  for (const ConfigCase& c : cases) {
    // A setting of the wrong kind does not make the update fail; it shows only in the values read
    // back.
    ASSERT_EQ(Configure(c.json), 0u);
    EXPECT_EQ(recorder->SimplePaths(), c.simplePaths) << c.json;
    EXPECT_EQ(recorder->Threads(), c.threads) << c.json;
  }
  ASSERT_EQ(Configure(R"({"simplePaths": 0, "threads": 0})"), 0u);
  // No thread at all would never write; the recording still does.
  ASSERT_EQ(recorder->OpenRecording(), 0u);
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  ASSERT_EQ(store->Start(), 0u);
  auto* rules = Z::QueryInterface<Z::Policy::IAllRules>(store);
  ASSERT_EQ(recorder->RecordPolicy(rules), 0u);
  rules->Release();
  store->Stop();
  store->Release();
  ASSERT_EQ(recorder->CloseRecording(), 0u);
  const auto files = Files(folder.Path());
  // Stops the test before begin() is used on an empty list.
  ASSERT_EQ(files.size(), 1u);
  const std::string& path = files.begin()->first;
  // The last 37 characters are the 32 digits and ".json", so this finds the MD5 whatever folders
  // come before it.
  const std::string md5 = path.substr(path.size() - 37, 32);
  EXPECT_EQ(path, "zsdk_policies/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" + md5 + ".json");
  Doc policy;
  ASSERT_EQ(policy->ReadJSON(files.begin()->second.c_str()), 0u);
  EXPECT_EQ(policy->MemberName(0), std::string("micro_seconds_timestamp"));
  const Z::IValue* layers = policy->Member("data")->Member("policies");
  Strings names;
  for (int32_t i = 0; i < layers->MemberCount(); ++i) names.emplace_back(layers->MemberName(i));
  // All five layers are written, in alphabetical order, even for a store to which no rules were
  // added.
  EXPECT_EQ(names, (Strings{"high", "integrator", "low", "persistent", "sdk"}));
}

// The process's file names its folder: without "file.path" the folder is "_" alone, an object
// without properties is refused.
TEST_F(OstrelTravelRecorder, ProcessFoldersAndRefusals) {
  ASSERT_EQ(recorder->OpenRecording(), 0u);
  // One path without an extension and one process without a path, which give the folders "run_"
  // and "_".
  TestSupport::RulesStore run(TestSupport::RulesStoreOptions{.pid = 1, .path = "C:\\bin\\run"});
  TestSupport::RulesStore nameless(TestSupport::RulesStoreOptions{.pid = 2, .path = nullptr});
  ASSERT_EQ(recorder->RecordProcessRules(run.image, u"stop"), 0u);
  ASSERT_EQ(recorder->RecordProcessRules(nameless.image, u"start"), 0u);
  // A plain value object offers no process properties, so no folder can be derived from it and the
  // call returns 16.
  Z::IObject* bare = Z::Value::Create(nullptr);
  EXPECT_EQ(recorder->RecordProcessRules(bare, u"start"), 16u);
  bare->Release();
  ASSERT_EQ(recorder->CloseRecording(), 0u);
  Strings folders;
  for (const auto& [path, content] : Files(folder.Path())) folders.push_back(path.substr(0, path.find_last_of('/')));
  // "start" comes before "stop" although it was recorded second, because the files are listed by
  // path. The refused object has left no folder.
  EXPECT_EQ(folders, (Strings{"zsdk_processes/start/_", "zsdk_processes/stop/run_"}));
  Doc document;
  // The first file in path order is that of the process without a path. Its dump still has the
  // five rule layers and the "pid" property.
  ASSERT_EQ(document->ReadJSON(Files(folder.Path()).begin()->second.c_str()), 0u);
  const Z::IValue* rules = document->Member("data")->Member("rules");
  ASSERT_EQ(rules->MemberCount(), 5);
  EXPECT_STREQ(rules->MemberName(1), "integrator");
  EXPECT_TRUE(document->Member("data")->Member("props")->HasMember("pid"));
}

// The event text names a folder of its own: anything but a plain name is refused with 16 and
// writes nothing, wherever it would have led.
TEST_F(OstrelTravelRecorder, EventTextsThatAreNoPlainNameAreRefused) {
  // The dump folder lies one level inside the temporary folder, and the files are listed from the
  // outer one. A text such as "..\x" that led out of the process folder would therefore still be
  // seen.
  std::filesystem::create_directory(folder / "dump");
  const std::u16string dump = TestSupport::Wide(folder / "dump") + Platform::kHostPathSeparator;
  recorder->SetDumpFolder(Z::WString(dump.begin(), dump.end()));
  ASSERT_EQ(recorder->OpenRecording(), 0u);
  TestSupport::RulesStore process(TestSupport::RulesStoreOptions{.path = "C:\\bin\\run.exe"});
  // Besides null and empty these are dot names, both slash kinds, drive and device prefixes,
  // reserved characters and a tab. Windows device names count in either letter case and with an
  // extension, as in "Com1.log". Windows also drops a closing dot or blank, so "start." would end
  // up in the folder of "start".
  const char16_t* const refused[] = {
      nullptr,      u"",        u".",      u"..",         u"../x",     u"..\\x",  u"a/b",     u"a\\b",
      u"C:",        u"C:x",     u"\\\\?\\C:\\x", u"\\\\.\\pipe", u"NUL", u"con", u"Com1.log", u"LPT9",
      u"CONOUT$",   u"nul .txt", u"x?",    u"x*",         u"x|y",      u"x<y>",    u"\"x\"",  u"x\ty",
      u"...",       u"start.",  u"start ",
  };
  for (const char16_t* text : refused) {
    // Null needs a text of its own in the message, since building a string from it is undefined.
    EXPECT_EQ(recorder->RecordProcessRules(process.image, text), 16u)
        << (text != nullptr ? Narrow(std::u16string(text)) : std::string("null"));
  }
  // Near misses that must pass: "COM10" has one digit too many for a device, "console" and "NULL"
  // merely begin like one, and "..a" and "a.b" have dots that are neither a parent folder nor at
  // the end.
  for (const char16_t* text : {u"start", u"..a", u"a.b", u"COM10", u"console", u"NULL"}) {
    EXPECT_EQ(recorder->RecordProcessRules(process.image, text), 0u) << Narrow(std::u16string(text));
  }
  ASSERT_EQ(recorder->CloseRecording(), 0u);
  Strings folders;
  for (const auto& [path, content] : Files(folder.Path())) folders.push_back(path.substr(0, path.find_last_of('/')));
  // Exactly the six accepted texts appear, which also proves that the refused ones wrote nothing.
  // The order is by character code: dots, then capitals, then small letters.
  EXPECT_EQ(folders, (Strings{"dump/zsdk_processes/..a/run_exe", "dump/zsdk_processes/COM10/run_exe",
                              "dump/zsdk_processes/NULL/run_exe", "dump/zsdk_processes/a.b/run_exe",
                              "dump/zsdk_processes/console/run_exe", "dump/zsdk_processes/start/run_exe"}));
}

}  // namespace
}  // namespace ZTest
