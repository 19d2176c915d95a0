/*
 * Records rows through a RecorderHost and reads them back with the recorder's cursors. Each level
 * is opened with the uid of the level above: a machine's sessions, a session's threads, then a
 * thread's filters, notifications, policies and rules. A cursor is stepped until a status other
 * than 0, where 31 means the end, and must then be closed by the recorder that opened it. Rows are
 * queued while recording, so the tests restart the recorder before they read. The last test writes
 * the database with SQLite directly, to see how odd values are converted.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "policy/AllRules.h"
#include "sdk/Buffer.h"
#include "sdk/QueryInterface.h"
#include "tests/diagnostics/RecorderFixture.h"
#include "tests/process/RulesStoreFixture.h"
#include "tests/support/RecordBuilder.h"

namespace ZTest {
namespace {

using Z::Debug::Cursor;
using Z::Debug::ITimeTravel;
using TestSupport::BuiltRecord;
using TestSupport::RecordBuilder;
using Strings = std::vector<std::string>;

// The length comes from the buffer and not from a terminator, so zero bytes inside a record take
// part in the compare.
std::string Bytes(const Z::Util::IBuffer* buffer) {
  return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
}

std::string Bytes(const BuiltRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.Record()), record.Size());
}

// A buffer that cannot grow.
class FullBuffer final : public Z::Util::IBuffer {
 public:
  const uint8_t* GetData() const override { return nullptr; }
  uint8_t* GetData() override { return nullptr; }
  uint64_t GetSize() const override { return 0; }
  // The status is the one the test expects to get back from NextFilter unchanged.
  uint32_t Resize(uint64_t) override { return 22; }
};

// Owns the data buffer the row records are filled into.
class Rows {
 public:
  Rows() : buffer_(Z::Util::Buffer::Make(nullptr)) {}
  ~Rows() { buffer_->Release(); }
  // A copy would release the same buffer a second time.
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // The pointer is borrowed and good only while this object lives. Each row read overwrites the
  // bytes of the one before, so they must be copied out first.
  Z::Util::IBuffer* Data() { return buffer_; }

 private:
  Z::Util::Buffer* buffer_;
};

// The uid texts of a machines, sessions or threads cursor, to its end; `last` gets the status
// that ended it.
template <typename Next>
Strings Walk(ITimeTravel& recorder, Cursor* cursor, Next next, uint32_t* last = nullptr) {
  // `next` both steps the cursor and appends the text, which leaves the loop body empty. The first
  // status other than 0 ends the walk, be it the end or an error; only `last` tells the two apart.
  // The cursor is closed either way.
  Strings texts;
  uint32_t status = 0;
  while ((status = next(cursor, texts)) == 0) {
  }
  if (last != nullptr) *last = status;
  EXPECT_EQ(recorder.CloseCursor(cursor), 0u);
  return texts;
}

Strings Machines(ITimeTravel& recorder) {
  Cursor* cursor = nullptr;
  EXPECT_EQ(recorder.OpenMachines(&cursor), 0u);
  return Walk(recorder, cursor, [&](Cursor* c, Strings& out) {
    const char* uid = nullptr;
    const uint32_t status = recorder.NextMachine(c, &uid);
    // A std::string is built from the pointer, so a NULL uid column has to arrive as an empty text
    // and not as a null pointer.
    if (status == 0) out.emplace_back(uid);
    return status;
  });
}

// Gives "uid|timestamp" for each session of the machine. The timestamp is unsigned, so a stored -1
// prints as 18446744073709551615.
Strings Sessions(ITimeTravel& recorder, const char* machine) {
  Cursor* cursor = nullptr;
  EXPECT_EQ(recorder.OpenSessions(&cursor, machine), 0u);
  return Walk(recorder, cursor, [&](Cursor* c, Strings& out) {
    const char* uid = nullptr;
    uint64_t time = 0;
    const uint32_t status = recorder.NextSession(c, &uid, &time);
    if (status == 0) out.push_back(std::string(uid) + "|" + std::to_string(time));
    return status;
  });
}

// "win thread id|uid" of every thread of a session.
Strings Threads(ITimeTravel& recorder, const char* session) {
  Cursor* cursor = nullptr;
  EXPECT_EQ(recorder.OpenThreads(&cursor, session), 0u);
  return Walk(recorder, cursor, [&](Cursor* c, Strings& out) {
    const char* uid = nullptr;
    uint32_t id = 0;
    const uint32_t status = recorder.NextThread(c, &id, &uid);
    if (status == 0) out.push_back(std::to_string(id) + "|" + uid);
    return status;
  });
}

// Gives the uid of the calling thread, so it must run on the thread whose rows are wanted. Later
// calls on that thread give the same text, which lets a test record first and ask for the uid
// afterwards. The array has one place more for the terminator.
std::string ThreadUid() {
  char uid[Z::Debug::TimeTravel::kThreadUidLength + 1];
  EXPECT_EQ(Z::Debug::TimeTravel::MakeThreadUid(uid), 0u);
  return uid;
}

// Every filter row of a thread, as "timestamp|fltum|blocking|low|flags|md5", with its bytes.
struct FilterRows {
  // fields[i] and data[i] belong to the same row.
  Strings fields;
  Strings data;
  // The status that ended the walk; 31 when all rows were read.
  uint32_t last = 0;
};

FilterRows Filters(ITimeTravel& recorder, const std::string& thread) {
  FilterRows rows;
  Rows room;
  ITimeTravel::FilterRow row;
  // The caller supplies the buffer and must set it before the first step; the one row record then
  // serves for the whole walk.
  row.data = room.Data();
  Cursor* cursor = nullptr;
  EXPECT_EQ(recorder.OpenFilters(&cursor, thread.c_str()), 0u);
  while ((rows.last = recorder.NextFilter(cursor, &row)) == 0) {
    // A row recorded at time 100 on filter thread 9, blocking, not low priority, with flags 5,
    // becomes "100|9|1|0|5|" and its MD5.
    rows.fields.push_back(std::to_string(row.timestamp) + "|" + std::to_string(row.fltum_thread_id) + "|" +
                          std::to_string(row.blocking_is_enabled) + "|" + std::to_string(row.is_low_priority_thread) +
                          "|" + std::to_string(row.filter_flags) + "|" + row.md5.c_str());
    rows.data.push_back(Bytes(row.data));
  }
  EXPECT_EQ(recorder.CloseCursor(cursor), 0u);
  return rows;
}

// Records with different uids differ in their bytes and so in their MD5, while all else stays
// equal.
BuiltRecord Filter(uint64_t uid) {
  return RecordBuilder().Class(1).Id(3).Pre().Process(77).OperationUid(uid).ProcessPath(u"C:\\app.exe").Build();
}

// A recording of every kind of row, read back after a restart of the recorder.
class TimeTravelCursors : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a recorder that did not start.
  void SetUp() override { ASSERT_EQ(host.Start(), 0u); }
  // What was queued reaches the file; the session goes on.
  void Restart() {
    host.Stop();
    ASSERT_EQ(host.Start(), 0u);
  }
  ITimeTravel& Recorder() { return host.Recorder(); }

  RecorderHost host;
};

TEST_F(TimeTravelCursors, EmptyRecordingEndsAtOnceAndStaysAtItsEnd) {
  Cursor* cursor = nullptr;
  ASSERT_EQ(Recorder().OpenMachines(&cursor), 0u);
  const char* uid = nullptr;
  // Starting the recorder writes no machine row by itself; that comes with the first recording. A
  // step past the end gives 31 again and leaves `uid` untouched.
  EXPECT_EQ(Recorder().NextMachine(cursor, &uid), 31u);
  EXPECT_EQ(Recorder().NextMachine(cursor, &uid), 31u);
  EXPECT_EQ(uid, nullptr);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
}

// The walk the replay makes: machines, their sessions, a session's threads, a thread's rows.
TEST_F(TimeTravelCursors, WalksMachinesSessionsThreadsAndEveryRowKind) {
  const BuiltRecord first = Filter(1), second = Filter(2);
  // The first bool picks the table: true makes a filter row, false a notification row. The two
  // after it are blocking and low priority, and the last argument is the timestamp. The flags here
  // are wider than 32 bits on purpose.
  ASSERT_EQ(Recorder().RecordOperation(first.Record(), first.Size(), 9, true, true, false, 0x7'0000'0005, 0, 100), 0u);
  ASSERT_EQ(Recorder().RecordOperation(second.Record(), second.Size(), 3, true, false, true, 6, 0, 200), 0u);
  const BuiltRecord note = RecordBuilder().Class(2).Id(16).Post().Process(4).OperationUid(3).Build();
  ASSERT_EQ(Recorder().RecordOperation(note.Record(), note.Size(), 5, false, true, true, 1, 2, 300), 0u);
  // The store has to be running while its policy is recorded; it is stopped once the interface
  // reference is given back.
  Z::Policy::AllRules* store = Z::Policy::AllRules::Create();
  ASSERT_EQ(store->Start(), 0u);
  auto* policy = Z::QueryInterface<Z::Policy::IAllRules>(store);
  ASSERT_EQ(Recorder().RecordPolicy(policy), 0u);
  policy->Release();
  store->Stop();
  store->Release();
  // No process uid is set here, which is why the rule row further down is expected to have an
  // empty one.
  TestSupport::RulesStore process(TestSupport::RulesStoreOptions{.pid = 4321, .path = "C:\\run.exe"});
  ASSERT_EQ(Recorder().RecordProcessRules(process.image, u"start"), 0u);
  std::string other;
  uint32_t otherId = 0;
  // Uid and thread id are taken inside the thread, as both belong to the caller. The join makes
  // the two variables ready to read and has the row recorded before the restart.
  std::thread([&] {
    other = ThreadUid();
    otherId = Platform::GetCurrentThreadId();
    const BuiltRecord own = Filter(4);
    EXPECT_EQ(Recorder().RecordOperation(own.Record(), own.Size(), 1, true, true, false, 0, 0, 400), 0u);
  }).join();
  Restart();

  EXPECT_EQ(Machines(Recorder()), Strings{kMachineUid});
  // One session although the recorder was started twice: the restart goes on with the session it
  // finds.
  EXPECT_EQ(Sessions(Recorder(), kMachineUid),
            Strings{std::string(kSessionUid) + "|" + std::to_string(kBootTime)});
  const std::string self = ThreadUid();
  Strings threads = Threads(Recorder(), kSessionUid);
  // Both lists are sorted, so the test does not depend on the order in which threads come back.
  std::sort(threads.begin(), threads.end());
  Strings expected{std::to_string(Platform::GetCurrentThreadId()) + "|" + self, std::to_string(otherId) + "|" + other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(threads, expected);

  const FilterRows filters = Filters(Recorder(), self);
  EXPECT_EQ(filters.last, 31u);
  // The flags come back as their low 32 bits.
  EXPECT_EQ(filters.fields, (Strings{"100|9|1|0|5|" + UpperMd5(first.Record(), first.Size()),
                                     "200|3|0|1|6|" + UpperMd5(second.Record(), second.Size())}));
  // The bytes come back as recorded and in the order of recording, next to the MD5 checked above.
  EXPECT_EQ(filters.data, (Strings{Bytes(first), Bytes(second)}));
  // The other thread's row is found under its own uid only; the list above did not contain it.
  EXPECT_EQ(Filters(Recorder(), other).fields.size(), 1u);

  Rows room;
  Cursor* cursor = nullptr;
  ITimeTravel::NotificationRow notification;
  // One buffer serves the three row kinds below in turn, as each is checked before the next is
  // read.
  notification.data = room.Data();
  ASSERT_EQ(Recorder().OpenNotifications(&cursor, self.c_str()), 0u);
  ASSERT_EQ(Recorder().NextNotification(cursor, &notification), 0u);
  EXPECT_EQ(notification.timestamp, 300u);
  EXPECT_EQ(notification.fltum_thread_id, 5u);
  EXPECT_EQ(std::string(notification.md5.c_str()), UpperMd5(note.Record(), note.Size()));
  EXPECT_EQ(Bytes(notification.data), Bytes(note));
  EXPECT_EQ(Recorder().NextNotification(cursor, &notification), 31u);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);

  ITimeTravel::PolicyRow policyRow;
  policyRow.data = room.Data();
  ASSERT_EQ(Recorder().OpenPolicies(&cursor, self.c_str()), 0u);
  ASSERT_EQ(Recorder().NextPolicy(cursor, &policyRow), 0u);
  // The policy text is not known beforehand, so its MD5 is checked against the bytes that came
  // back, and a search for one key shows that they are a policy.
  EXPECT_EQ(std::string(policyRow.md5.c_str()), UpperMd5(policyRow.data->GetData(), policyRow.data->GetSize()));
  EXPECT_NE(Bytes(policyRow.data).find("\"integrator\""), std::string::npos) << Bytes(policyRow.data);
  EXPECT_EQ(Recorder().NextPolicy(cursor, &policyRow), 31u);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);

  ITimeTravel::RuleRow ruleRow;
  ruleRow.data = room.Data();
  ASSERT_EQ(Recorder().OpenRules(&cursor, self.c_str()), 0u);
  ASSERT_EQ(Recorder().NextRule(cursor, &ruleRow), 0u);
  EXPECT_EQ(ruleRow.process_id, 4321u);
  EXPECT_EQ(std::string(ruleRow.process_path.c_str()), "C:\\run.exe");
  EXPECT_EQ(std::string(ruleRow.process_uid.c_str()), "");
  EXPECT_EQ(std::string(ruleRow.md5.c_str()), UpperMd5(ruleRow.data->GetData(), ruleRow.data->GetSize()));
  EXPECT_NE(Bytes(ruleRow.data).find("\"rules\":"), std::string::npos);
  EXPECT_EQ(Recorder().NextRule(cursor, &ruleRow), 31u);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
}

// A uid the recording does not hold gives a cursor without rows, at every level.
TEST_F(TimeTravelCursors, UnknownUidsGiveEmptyCursors) {
  // With a row in the file, an empty result must come from the uid and not from an empty table.
  const BuiltRecord record = Filter(1);
  ASSERT_EQ(Recorder().RecordOperation(record.Record(), record.Size(), 1, true, true, false, 0, 0, 1), 0u);
  Restart();
  EXPECT_EQ(Sessions(Recorder(), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), Strings{});
  // A uid that exists, but on another level, matches nothing either.
  EXPECT_EQ(Threads(Recorder(), kMachineUid), Strings{});
  EXPECT_EQ(Filters(Recorder(), "000000000000000000000000").fields, Strings{});
  // A null uid binds NULL, which matches nothing.
  EXPECT_EQ(Threads(Recorder(), nullptr), Strings{});
  // A sessions cursor read as machines yields the session uids.
  Cursor* cursor = nullptr;
  ASSERT_EQ(Recorder().OpenSessions(&cursor, kMachineUid), 0u);
  const char* uid = nullptr;
  // A cursor is not bound to the kind of its Open call: NextMachine accepts it and takes the uid,
  // leaving the timestamp unread.
  ASSERT_EQ(Recorder().NextMachine(cursor, &uid), 0u);
  EXPECT_STREQ(uid, kSessionUid);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
}

TEST_F(TimeTravelCursors, ArgumentsAndLifecycle) {
  EXPECT_EQ(Recorder().OpenMachines(nullptr), 16u);
  EXPECT_EQ(Recorder().CloseCursor(nullptr), 16u);
  EXPECT_EQ(Recorder().NextMachine(nullptr, nullptr), 16u);
  Cursor* cursor = nullptr;
  ASSERT_EQ(Recorder().OpenFilters(&cursor, "x"), 0u);
  // The cursor has no rows, yet the answer is 16 and not 31, so the missing row record is noticed
  // before the end is reported. The refused call leaves the cursor open, and it still has to be
  // closed.
  EXPECT_EQ(Recorder().NextFilter(cursor, nullptr), 16u);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
  // Closed once: the pool has the statement back and does not take it twice.
  EXPECT_EQ(Recorder().CloseCursor(cursor), 16u);

  // Two cursors of one query are independent.
  Cursor* a = nullptr;
  Cursor* b = nullptr;
  ASSERT_EQ(Recorder().OpenMachines(&a), 0u);
  ASSERT_EQ(Recorder().OpenMachines(&b), 0u);
  // Both are open at the same time, so each needs a statement of its own.
  EXPECT_NE(a, b);
  EXPECT_EQ(Recorder().CloseCursor(a), 0u);
  EXPECT_EQ(Recorder().CloseCursor(b), 0u);

  // Another recorder's cursor is not this one's to close.
  Z::Debug::TimeTravel* second = Z::Debug::TimeTravel::Make(nullptr);
  ASSERT_EQ(Recorder().OpenMachines(&cursor), 0u);
  // The refusal must not touch the cursor, which the next line shows by closing it with its owner.
  EXPECT_EQ(second->CloseCursor(cursor), 16u);
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
  second->Release();

  host.Stop();
  // After Stop there is no database to query, and opening fails with 23 whether or not a uid is
  // passed.
  EXPECT_EQ(Recorder().OpenMachines(&cursor), 23u);
  EXPECT_EQ(Recorder().OpenThreads(&cursor, kSessionUid), 23u);
}

TEST_F(TimeTravelCursors, BufferThatCannotGrowPassesItsStatusUp) {
  const BuiltRecord record = Filter(1);
  ASSERT_EQ(Recorder().RecordOperation(record.Record(), record.Size(), 1, true, true, false, 0, 0, 77), 0u);
  Restart();
  FullBuffer full;
  ITimeTravel::FilterRow row;
  row.data = &full;
  Cursor* cursor = nullptr;
  ASSERT_EQ(Recorder().OpenFilters(&cursor, ThreadUid().c_str()), 0u);
  // The 22 comes from FullBuffer::Resize and passes through NextFilter unchanged, so a caller can
  // tell a full buffer from the end of the rows.
  EXPECT_EQ(Recorder().NextFilter(cursor, &row), 22u);
  // The fields before the data are filled.
  EXPECT_EQ(row.timestamp, 77u);
  // A failed step does not close the cursor; that stays with the caller.
  EXPECT_EQ(Recorder().CloseCursor(cursor), 0u);
}

// A file another tool wrote: the same tables without the recorder's constraints, rows with
// NULLs, texts where numbers belong, numbers where bytes belong and an object that is missing.
TEST(TimeTravelCursorsMalformed, ForeignRowsReadWithoutHarm) {
  RecorderHost host;
  {
    // The block closes this connection before the recorder opens the same file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(host.FilePath().c_str(), &db), SQLITE_OK);
    // Columns declared without a type convert nothing in SQLite, so 'many' stays a text and 42 a
    // number, and the recorder meets the values as written. Notifications and policies are left
    // out.
    const char* script =
        "CREATE TABLE [machines] ([id] INTEGER PRIMARY KEY, [uid]);"
        "CREATE TABLE [sessions] ([id] INTEGER PRIMARY KEY, [uid], [timestamp], [machine_id]);"
        "CREATE TABLE [objects] ([id] INTEGER PRIMARY KEY, [type], [md5], [data]);"
        "CREATE TABLE [threads] ([id] INTEGER PRIMARY KEY, [session_id], [win_thread_id], [uid]);"
        "CREATE TABLE [filters] ([id] INTEGER PRIMARY KEY, [timestamp], [thread_id], [fltum_thread_id], "
        "[blocking_is_enabled], [is_low_priority_thread], [filter_flags], [operation_type], "
        "[trigger_event_or_log], [operation_class_id], [operation_id], [operation_uid], [operation_flags], "
        "[actions], [object_id]);"
        "CREATE TABLE [rules] ([id] INTEGER PRIMARY KEY, [timestamp], [thread_id], [type], [process_id], "
        "[process_uid], [process_path], [object_id]);"
        "INSERT INTO [machines] VALUES (1, NULL), (2, 'M');"
        "INSERT INTO [sessions] VALUES (1, NULL, 'soon', 2), (2, 'S', -1, 2);"
        "INSERT INTO [threads] VALUES (1, 2, 'many', NULL), (2, 2, 99999999999, 'T');"
        "INSERT INTO [objects] VALUES (1, 3, NULL, NULL), (2, 3, 42, 12345), (3, 3, 'E', x'');"
        "INSERT INTO [filters] VALUES (1, 'x', 2, NULL, 'yes', NULL, 'f', 0,0,0,0,0,0,0, 1),"
        "  (2, 5, 2, -1, 2, 0, 81985529216486895, 0,0,0,0,0,0,0, 2), (3, 6, 2, 7, 0, 0, 0, 0,0,0,0,0,0,0, 3),"
        "  (4, 7, 2, 7, 0, 0, 0, 0,0,0,0,0,0,0, 99);"
        "INSERT INTO [rules] VALUES (1, 1, 2, 0, 'pid', NULL, NULL, 9), (2, 2, 2, 0, 4294967297, 1, 2, 3);";
    ASSERT_EQ(sqlite3_exec(db, script, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(host.Start(), 0u);
  ITimeTravel& recorder = host.Recorder();
  EXPECT_EQ(Machines(recorder), (Strings{"", "M"}));
  // A text that is no number reads as 0, so 'soon' gives "|0" together with the NULL uid. The
  // stored -1 becomes the largest unsigned 64-bit number.
  EXPECT_EQ(Sessions(recorder, "M"), (Strings{"|0", "S|18446744073709551615"}));
  // Thread ids keep their low 32 bits: 99999999999 less 23 times 4294967296 is 1215752191.
  EXPECT_EQ(Threads(recorder, "S"), (Strings{"0|", "1215752191|T"}));

  const FilterRows filters = Filters(recorder, "T");
  EXPECT_EQ(filters.last, 31u);
  // The row whose object is missing is not returned.
  EXPECT_EQ(filters.fields, (Strings{"0|0|0|0|0|", "5|4294967295|1|0|2309737967|42", "6|7|0|0|0|E"}));
  // NULL data and an empty blob both give no bytes; a number gives the bytes of its decimal text.
  EXPECT_EQ(filters.data, (Strings{"", "12345", ""}));

  Rows room;
  ITimeTravel::RuleRow rule;
  rule.data = room.Data();
  Cursor* cursor = nullptr;
  ASSERT_EQ(recorder.OpenRules(&cursor, "T"), 0u);
  // The first rule in the file refers to object 9, which does not exist, so this step already
  // gives the second.
  ASSERT_EQ(recorder.NextRule(cursor, &rule), 0u);
  // 4294967297 is 2 to the 32nd plus 1, and its low 32 bits are 1.
  EXPECT_EQ(rule.process_id, 1u);
  EXPECT_EQ(std::string(rule.process_uid.c_str()), "1");
  EXPECT_EQ(std::string(rule.process_path.c_str()), "2");
  EXPECT_EQ(std::string(rule.md5.c_str()), "E");
  EXPECT_EQ(rule.data->GetSize(), 0u);
  EXPECT_EQ(recorder.NextRule(cursor, &rule), 31u);
  EXPECT_EQ(recorder.CloseCursor(cursor), 0u);
  // The schema made the tables the file lacked.
  ASSERT_EQ(recorder.OpenNotifications(&cursor, "T"), 0u);
  ITimeTravel::NotificationRow notification;
  // An end and not an error: the table is there and has no rows.
  EXPECT_EQ(recorder.NextNotification(cursor, &notification), 31u);
  EXPECT_EQ(recorder.CloseCursor(cursor), 0u);
  host.Stop();
}

}  // namespace
}  // namespace ZTest
