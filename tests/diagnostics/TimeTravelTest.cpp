/*
 * Tests a recorder that writes filter and notification operations, policies and process rules as
 * rows of a SQLite database, with the recorded content in a shared objects table. The first tests
 * check the thread uid and the failures of starting; the rest follow one path: start a
 * RecorderHost, record through it, stop it, then query the database with SQL. Stopping comes
 * before reading, so that the queued rows are in the tables. Expected rows are written as column
 * values joined with a bar, so one string comparison covers a whole row. The injected call faults
 * are shared state and have to be reset by the test that sets them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Threads.h"
#include "policy/AllRules.h"
#include "sdk/QueryInterface.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/RecordBuilder.h"
#include "values/IValue.h"

namespace ZTest {
namespace {

using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;
using Strings = std::vector<std::string>;

// The default uid, 0x1122334455667788, is the 1234605616436508552 that the first filter test
// expects back. Passing another uid changes the record's content, so a test can make records that
// differ in nothing else.
BuiltRecord FilterRecord(uint64_t operationUid = 0x1122334455667788) {
  return RecordBuilder()
      .Class(1)
      .Id(3)
      .Pre()
      .Trigger(2)
      .Process(77)
      .OperationUid(operationUid)
      .Flags(0x40)
      .Actions(5)
      .ProcessPath(u"C:\\app.exe")
      .Build();
}

// The flags value 0x1'0000'0007 needs more than 32 bits: it has to read back as 4294967296 + 7 =
// 4294967303, which a column or binding cut to 32 bits would turn into 7.
uint32_t RecordFilter(RecorderHost& host, const BuiltRecord& record, uint64_t timestamp = 1000) {
  return host.Recorder().RecordOperation(record.Record(), record.Size(), 9, true, true, false, 0x1'0000'0007, 0xFF,
                                         timestamp);
}

// The thread's uid is its id and its creation time, byte by byte in memory order.
TEST(TimeTravelThreadUid, IsTheThreadIdThenItsCreationTimeInUpperHex) {
  // The length constant leaves out the terminating zero, hence the extra byte.
  char uid[Z::Debug::TimeTravel::kThreadUidLength + 1];
  ASSERT_EQ(Z::Debug::TimeTravel::MakeThreadUid(uid), 0u);
  const std::string text = uid;
  // Four bytes of id and eight of creation time make 12 bytes, at two hex digits a byte.
  ASSERT_EQ(text.size(), 24u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const uint32_t id = Platform::GetCurrentThreadId();
  char expected[9];
  // Lowest byte first, as in memory: an id of 0x1A2B becomes "2B1A0000".
  std::snprintf(expected, sizeof expected, "%02X%02X%02X%02X", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF,
                id >> 24);
  EXPECT_EQ(text.substr(0, 8), expected);

  // Id and creation time stay fixed while a thread lives, so a second call has to give the same
  // text.
  char again[Z::Debug::TimeTravel::kThreadUidLength + 1];
  ASSERT_EQ(Z::Debug::TimeTravel::MakeThreadUid(again), 0u);
  EXPECT_EQ(std::string(again), text);
  std::string other;
  // A failure in the other thread leaves the string empty, which the size check then reports. The
  // join comes before the string is read, so the two threads do not touch it at once.
  std::thread([&other] {
    char room[Z::Debug::TimeTravel::kThreadUidLength + 1];
    if (Z::Debug::TimeTravel::MakeThreadUid(room) == 0) other = room;
  }).join();
  EXPECT_EQ(other.size(), 24u);
  EXPECT_NE(other, text);
}

TEST(TimeTravelThreadUid, FailsWithoutTheThreadTimes) {
  Platform::CallFaults::Fail("GetThreadTimes", 5);
  char uid[Z::Debug::TimeTravel::kThreadUidLength + 1];
  // The caller gets 23, the recorder's own status, and not the injected error 5.
  EXPECT_EQ(Z::Debug::TimeTravel::MakeThreadUid(uid), 23u);
  Platform::CallFaults::Reset();
}

TEST(TimeTravelStart, NeedsTheWriterAndTheSDK) {
  Z::ObjectManager* manager = Z::ObjectManager::Make(nullptr);
  auto* recorder = Z::Debug::TimeTravel::Make(nullptr);
  manager->AddObject(recorder);
  // Without a writer the start fails; with the writer added it still fails, as this manager holds
  // no SDK.
  EXPECT_EQ(recorder->Start(), 23u);
  auto* writer = Z::DBSQLite::DBAsyncMgr::Make(nullptr);
  manager->AddObject(writer);
  EXPECT_EQ(recorder->Start(), 23u);
  EXPECT_FALSE(recorder->IsOpen());
  // Stopping after a failed start has to be harmless.
  recorder->Stop();
  manager->RemoveAll();
  recorder->Release();
  writer->Release();
  manager->Release();
}

// The record, the session, the machine and the thread rows, and a second recording of the same
// record that finds the stored object again.
TEST(TimeTravelFilters, SameRecordTwiceIsOneObjectAndTwoRows) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  const BuiltRecord record = FilterRecord();
  // The same bytes at two times: the content may be shared, but each call needs a row of its own.
  ASSERT_EQ(RecordFilter(host, record, 1000), 0u);
  ASSERT_EQ(RecordFilter(host, record, 2000), 0u);
  EXPECT_EQ(host.Recorder().SessionUid(), kSessionUid);
  host.Stop();

  auto look = host.Look();
  EXPECT_EQ(look->Texts("SELECT [uid] FROM [machines];"), Strings{kMachineUid});
  // The inner join drops a session whose machine_id matches no machine, so a broken link shows as
  // a missing row.
  EXPECT_EQ(look->Texts("SELECT [s].[uid] || '|' || [s].[timestamp] FROM [sessions] [s] JOIN [machines] [m] "
                        "ON [m].[id] = [s].[machine_id];"),
            Strings{std::string(kSessionUid) + "|" + std::to_string(static_cast<int64_t>(kBootTime))});
  EXPECT_EQ(host.Count("threads"), 1);
  EXPECT_EQ(look->Integer("SELECT [win_thread_id] FROM [threads];"), Platform::GetCurrentThreadId());
  // The hash and the length cover the whole record, and the one expected string also proves that
  // there is a single object row.
  EXPECT_EQ(look->Texts("SELECT [type] || '|' || [md5] || '|' || length([data]) FROM [objects];"),
            Strings{"3|" + UpperMd5(record.Record(), record.Size()) + "|" + std::to_string(record.Size())});
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [objects] WHERE [data] = (SELECT [data] FROM [objects]);"), 1);
  // Both joins lose a filter row whose thread or object link is empty, so getting two rows back
  // proves the links as well as the values. The operation type is 1 for this pre record; the
  // notification test sees 2 for post.
  EXPECT_EQ(look->Texts("SELECT [f].[timestamp] || '|' || [fltum_thread_id] || '|' || [blocking_is_enabled] || "
                        "'|' || [is_low_priority_thread] || '|' || [filter_flags] || '|' || [operation_type] || "
                        "'|' || [trigger_event_or_log] || '|' || [operation_class_id] || '|' || [operation_id] || "
                        "'|' || [operation_uid] || '|' || [operation_flags] || '|' || [actions] FROM [filters] [f] "
                        "JOIN [threads] [t] ON [t].[id] = [f].[thread_id] JOIN [objects] [o] ON [o].[id] = "
                        "[f].[object_id] ORDER BY [f].[timestamp];"),
            (Strings{"1000|9|1|0|4294967303|1|2|1|3|1234605616436508552|64|5",
                     "2000|9|1|0|4294967303|1|2|1|3|1234605616436508552|64|5"}));
  EXPECT_TRUE(look->IntegrityOk());
}

// The two flags decide whether the builder is called for a field, which keeps an absent field
// apart from one that is present but empty.
struct NotificationCase {
  const char* name;
  std::vector<uint8_t> processUid;
  std::u16string processPath;
  bool withUid;
  bool withPath;
  const char* expected;  // "process_uid|process_path"
};

TEST(TimeTravelNotifications, ProcessUidAndPathAreTextsEmptyWhenAbsent) {
  // The uid bytes become upper-case hex, with the closing 00 kept as a byte like the others. The
  // path goes from UTF-16 to UTF-8, so U+00E9 is expected as the bytes C3 A9.
  const NotificationCase cases[] = {
      {"both", {0x0A, 0xB1, 0xFF, 0x00}, u"C:\\d\u00e9j\u00e0.exe", true, true, "0AB1FF00|C:\\d\xc3\xa9j\xc3\xa0.exe"},
      {"neither", {}, u"", false, false, "|"},
      {"path only", {}, u"C:\\x", false, true, "|C:\\x"},
  };
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  // Counts up by case, because the rows share the timestamp 50 and the query needs the uid to
  // return them in case order.
  uint64_t uid = 1;
  for (const NotificationCase& c : cases) {
    RecordBuilder builder;
    builder.Class(2).Id(16).Post().Process(4242).OperationUid(uid++).Actions(2);
    if (c.withUid) builder.ProcessUid(c.processUid);
    if (c.withPath) builder.ProcessPath(c.processPath);
    const BuiltRecord record = builder.Build();
    EXPECT_EQ(host.Recorder().RecordOperation(record.Record(), record.Size(), 3, false, true, true, 1, 2, 50), 0u)
        << c.name;
  }
  host.Stop();
  auto look = host.Look();
  Strings expected;
  for (const NotificationCase& c : cases) expected.push_back(c.expected);
  // Joining with NULL gives NULL in SQL, so the expected "|" shows that absent fields are stored
  // as empty texts.
  EXPECT_EQ(look->Texts("SELECT [process_uid] || '|' || [process_path] FROM [notifications] ORDER BY "
                        "[operation_uid];"),
            expected);
  // DISTINCT folds the three rows into one if they agree in these columns. The type of object_id
  // is "integer" and not "null", so the notifications are linked to stored objects too.
  EXPECT_EQ(look->Texts("SELECT DISTINCT [process_id] || '|' || [operation_type] || '|' || [operation_class_id] || "
                        "'|' || [operation_id] || '|' || [actions] || '|' || [fltum_thread_id] || '|' || "
                        "typeof([object_id]) FROM [notifications];"),
            Strings{"4242|2|2|16|2|3|integer"});
}

// A record that fails the driver-record check is not decoded and not stored.
TEST(TimeTravelFilters, BrokenRecordIsRefusedAndNothingStored) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  BuiltRecord record = FilterRecord();
  // The size given is cut to 100 bytes while the record itself is intact.
  EXPECT_EQ(host.Recorder().RecordOperation(record.Record(), 100, 1, true, false, false, 0, 0, 1), 16u);
  // The size is right from here on, but the path's field now holds 100000, far beyond the end of
  // this small record.
  record.Put<uint32_t>(record.at.processPath, 100000);
  EXPECT_EQ(RecordFilter(host, record), 16u);
  EXPECT_EQ(host.Recorder().RecordOperation(nullptr, 0, 1, true, false, false, 0, 0, 1), 16u);
  host.Stop();
  EXPECT_EQ(host.Count("objects"), 0);
  EXPECT_EQ(host.Count("filters"), 0);
}

TEST(TimeTravelLifecycle, RecordingBeforeStartOrAfterStopStoresNothing) {
  RecorderHost host;
  const BuiltRecord record = FilterRecord();
  // Status 22 means not started, both before the first start and after a stop; the session uid is
  // empty before the first start but stays readable after the stop.
  EXPECT_EQ(RecordFilter(host, record), 22u);
  EXPECT_EQ(host.Recorder().SessionUid(), "");

  ASSERT_EQ(host.Start(), 0u);
  ASSERT_EQ(RecordFilter(host, record, 5), 0u);
  host.Stop();
  EXPECT_EQ(RecordFilter(host, record, 6), 22u);
  EXPECT_EQ(host.Recorder().SessionUid(), kSessionUid);

  EXPECT_EQ(host.Count("sessions"), 1);
  // The refused calls carried the timestamps 1000 and 6, so finding 5 alone shows that they left
  // no row.
  EXPECT_EQ(host.Look()->Texts("SELECT [timestamp] FROM [filters];"), Strings{"5"});

  // A second start goes on under the same session.
  ASSERT_EQ(host.Start(), 0u);
  ASSERT_EQ(RecordFilter(host, record, 7), 0u);
  host.Stop();
  EXPECT_EQ(host.Count("sessions"), 1);
  EXPECT_EQ(host.Count("filters"), 2);
  EXPECT_EQ(host.Look()->Integer("SELECT COUNT(DISTINCT [thread_id]) FROM [filters] WHERE [thread_id] IS NOT NULL;"),
            1);
}

TEST(TimeTravelLifecycle, WithoutTheThreadTimesNothingIsQueued) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  // The fault has to last through the whole recording call. It fails with 23, the same status as
  // the thread uid, before an object or a filter row is queued.
  Platform::CallFaults::FailAlways("GetThreadTimes", 5);
  EXPECT_EQ(RecordFilter(host, FilterRecord()), 23u);
  // Reset before the stop, so that shutting down does not run under the fault.
  Platform::CallFaults::Reset();
  host.Stop();
  EXPECT_EQ(host.Count("threads"), 0);
  EXPECT_EQ(host.Count("objects"), 0);
  EXPECT_EQ(host.Count("filters"), 0);
}

// One thread row per thread and session: a thread recording again in its session adds none, the
// same thread in the next session (the next run over the same file) adds one.
TEST(TimeTravelThreads, OneRowPerThreadAndSession) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  ASSERT_EQ(RecordFilter(host, FilterRecord(1)), 0u);
  ASSERT_EQ(RecordFilter(host, FilterRecord(2)), 0u);
  // Records from a second thread, so the first session ends with two thread rows for three filter
  // rows.
  std::thread([&host] { EXPECT_EQ(RecordFilter(host, FilterRecord(3)), 0u); }).join();
  host.Stop();
  EXPECT_EQ(host.Count("threads"), 2);

  host.Renew();
  // The new session id has to be in place before the start, since it is what makes this a second
  // session on the same machine.
  host.SDK().sessionId = "FFEEDDCCBBAA99887766554433221100000000000000002A";
  ASSERT_EQ(host.Start(), 0u);
  ASSERT_EQ(RecordFilter(host, FilterRecord(4)), 0u);
  host.Stop();
  auto look = host.Look();
  EXPECT_EQ(host.Count("sessions"), 2);
  EXPECT_EQ(host.Count("machines"), 1);
  // The test's thread and the helper in the first session, and the test's thread again in the
  // second: three rows but two distinct uids.
  EXPECT_EQ(host.Count("threads"), 3);
  EXPECT_EQ(look->Integer("SELECT COUNT(DISTINCT [uid]) FROM [threads];"), 2);
  // Every filter row found its own session's thread.
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [filters] WHERE [thread_id] IS NULL;"), 0);
  // Four filter rows use three thread rows, as records 1 and 2 share one.
  EXPECT_EQ(look->Integer("SELECT COUNT(DISTINCT [thread_id]) FROM [filters];"), 3);
}

TEST(TimeTravelPolicies, SamePolicyTwiceIsOneObjectWithFiveLayers) {
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  ASSERT_EQ(store->Start(), 0u);
  auto* rules = Z::QueryInterface<Z::Policy::IAllRules>(store);
  // RecordPolicy takes no timestamp, so the test brackets the calls with the recorder's own clock.
  // BETWEEN includes both ends, so a call within the same tick still counts.
  const uint64_t before = Z::Debug::TimeTravel::Now();
  EXPECT_EQ(host.Recorder().RecordPolicy(rules), 0u);
  EXPECT_EQ(host.Recorder().RecordPolicy(rules), 0u);
  const uint64_t after = Z::Debug::TimeTravel::Now();
  // A missing policy is refused with 16 and adds no row: the count below stays at two.
  EXPECT_EQ(host.Recorder().RecordPolicy(nullptr), 16u);
  rules->Release();
  store->Stop();
  store->Release();
  host.Stop();

  auto look = host.Look();
  EXPECT_EQ(host.Count("policies"), 2);
  // Object types tell the content apart: 1 is a policy, 2 a process's rules and 3 an operation
  // record.
  EXPECT_EQ(look->Texts("SELECT [type] FROM [objects];"), Strings{"1"});
  EXPECT_EQ(look->Integer("SELECT COUNT(DISTINCT [object_id]) FROM [policies] WHERE [object_id] IS NOT NULL;"), 1);
  const Strings text = look->Texts("SELECT CAST([data] AS TEXT) FROM [objects];");
  ASSERT_EQ(text.size(), 1u);
  Z::IValue* document = Z::Value::New();
  ASSERT_EQ(document->ReadJSON(text[0].c_str()), 0u);
  ASSERT_EQ(document->MemberCount(), 5);
  const char* layers[] = {"high", "persistent", "sdk", "integrator", "low"};
  for (int i = 0; i < 5; ++i) {
    // Compared by position, so the order of the layers in the document matters and not just their
    // presence.
    EXPECT_STREQ(document->MemberName(i), layers[i]);
    EXPECT_TRUE(document->MemberValue(i)->HasMember("plugins")) << layers[i];
  }
  document->Release();
  EXPECT_EQ(look->Integer("SELECT COUNT(*) FROM [policies] WHERE [timestamp] BETWEEN " + std::to_string(before) +
                          " AND " + std::to_string(after) + ";"),
            2);
}

// A null puid leaves the property unset on the process, which is not the same as setting an empty
// one.
struct RulesCase {
  const char16_t* event;
  uint32_t pid;
  const char* puid;
  const char* path;
  const char* expected;  // "type|process_id|process_uid|process_path"
};

TEST(TimeTravelProcessRules, EventTypeAndProcessFacts) {
  // Only the exact event "start" gives type 0; "started", an empty event and "stop" give 1. The
  // last case also shows missing facts stored as 0 and empty texts.
  const RulesCase cases[] = {
      {u"start", 1234, "00AA", "C:\\app.exe", "0|1234|00AA|C:\\app.exe"},
      {u"started", 1234, "00AA", "C:\\app.exe", "1|1234|00AA|C:\\app.exe"},
      {u"", 1234, "00AA", "C:\\app.exe", "1|1234|00AA|C:\\app.exe"},
      {u"stop", 0, nullptr, nullptr, "1|0||"},
  };
  RecorderHost host;
  ASSERT_EQ(host.Start(), 0u);
  for (const RulesCase& c : cases) {
    // This store ends with its pass of the loop, before the host stops, and its row and document
    // still have to come out complete.
    TestSupport::RulesStore rules(TestSupport::RulesStoreOptions{.pid = c.pid, .path = c.path});
    if (c.puid != nullptr) {
      auto* props = Z::QueryInterface<Z::Props::IProps>(rules.image);
      props->SetString("puid", c.puid);
      props->Release();
    }
    EXPECT_EQ(host.Recorder().RecordProcessRules(rules.image, c.event), 0u);
  }
  // An object without properties or rules is refused.
  Z::IObject* bare = Z::Value::Create(nullptr);
  EXPECT_EQ(host.Recorder().RecordProcessRules(bare, u"start"), 16u);
  bare->Release();
  host.Stop();

  auto look = host.Look();
  Strings expected;
  for (const RulesCase& c : cases) expected.push_back(c.expected);
  // Ordering by row id gives the order of recording, which is the order of the cases.
  EXPECT_EQ(look->Texts("SELECT [type] || '|' || [process_id] || '|' || [process_uid] || '|' || [process_path] "
                        "FROM [rules] ORDER BY [id];"),
            expected);
  // The same process recorded at three events is one document; the other process is another.
  EXPECT_EQ(look->Texts("SELECT DISTINCT [type] FROM [objects];"), Strings{"2"});
  EXPECT_EQ(host.Count("objects"), 2);
  // The lowest id is the first document stored, that of the process with pid 1234.
  const Strings text = look->Texts("SELECT CAST([data] AS TEXT) FROM [objects] ORDER BY [id] LIMIT 1;");
  ASSERT_EQ(text.size(), 1u);
  Z::IValue* document = Z::Value::New();
  ASSERT_EQ(document->ReadJSON(text[0].c_str()), 0u);
  ASSERT_NE(document->Member("props"), nullptr);
  EXPECT_TRUE(document->Member("props")->HasMember("pid"));
  const Z::IValue* layers = document->Member("rules");
  ASSERT_NE(layers, nullptr);
  EXPECT_EQ(layers->MemberCount(), 5);
  EXPECT_STREQ(layers->MemberName(0), "high");
  EXPECT_STREQ(layers->MemberName(4), "low");
  document->Release();
}

}  // namespace
}  // namespace ZTest
