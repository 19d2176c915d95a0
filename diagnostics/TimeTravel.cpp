/*
 * Records operations, policies and process rules into an SQLite database and reads such recordings
 * back through cursors. A recording call makes sure that the machine, session and thread rows are
 * queued, stores the content once under its type and MD5, and then adds a row that points to it.
 * The inserts find their parents by uid or MD5 inside the SQL, so parents must reach the writer
 * first; QueuedRows keeps that order and hands over a call's rows as one batch. On the reading
 * side a cursor is a prepared statement borrowed from the pool, stepped by the Next methods and
 * given back by CloseCursor. The session lock guards the SDK pointer and the one-time session
 * registration.
 */
#include "diagnostics/TimeTravel.h"

#include <sqlite3.h>

#include <cstring>

#include "cx/Logger.h"
#include "diagnostics/RecorderText.h"
#include "hub/DriverRecord.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "policy/IAllRules.h"
#include "process/IAllRules.h"
#include "sdk/Buffer.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IBuffer.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "storage/BindParams.h"
#include "storage/DBMem.h"
#include "storage/DataFolder.h"
#include "storage/IDBAsyncMgr.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace Z::Debug {
namespace {

constexpr const char* kTag = TimeTravel::kClassId;

const SDK::ClassRegistration kRegistration{TimeTravel::kClassId, &TimeTravel::Factory};

// Can be run on an existing file, since tables and indexes are created only when absent. The page
// size stands before the switch to WAL because SQLite does not change it afterwards, and foreign
// keys must be switched on per connection for the cascades to work. The unique indexes at the end
// are what make a repeated thread or object insert a duplicate that is ignored; filters,
// notifications, policies and rules have none, so each call adds its own row.
constexpr const char* kSchema =
    "PRAGMA encoding=\"UTF-8\";\n"
    "PRAGMA page_size=16384;\n"
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA wal_autocheckpoint=2000;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA locking_mode=EXCLUSIVE;\n"
    "PRAGMA foreign_keys=ON;\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [machines] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [uid] CHAR(32) NOT NULL UNIQUE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [sessions] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [uid] CHAR(48) NOT NULL UNIQUE,\n"
    "  [timestamp] INT64,\n"
    "  [machine_id] INTEGER NOT NULL REFERENCES [machines]([id]) ON DELETE CASCADE ON UPDATE CASCADE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [objects] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [type] INT NOT NULL,\n"
    "  [md5] CHAR(32) NOT NULL,\n"
    "  [data] BLOB NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [threads] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [session_id] INTEGER REFERENCES [sessions]([id]) ON DELETE CASCADE ON UPDATE CASCADE,\n"
    "  [win_thread_id] INT64,\n"
    "  [uid] CHAR NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [filters] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [timestamp] INT64,\n"
    "  [thread_id] INTEGER REFERENCES [threads]([id]) ON DELETE CASCADE ON UPDATE CASCADE,\n"
    "  [fltum_thread_id] INT64,\n"
    "  [blocking_is_enabled] BOOL,\n"
    "  [is_low_priority_thread] BOOL,\n"
    "  [filter_flags] INT64,\n"
    "  [operation_type] INT64,\n"
    "  [trigger_event_or_log] INT64,\n"
    "  [operation_class_id] INT64,\n"
    "  [operation_id] INT64,\n"
    "  [operation_uid] INT64,\n"
    "  [operation_flags] INT64,\n"
    "  [actions] INT64,\n"
    "  [object_id] INTEGER REFERENCES [objects]([id]) ON DELETE CASCADE ON UPDATE CASCADE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [notifications] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [timestamp] INT64,\n"
    "  [thread_id] INTEGER REFERENCES [threads]([id]) ON DELETE CASCADE ON UPDATE CASCADE,\n"
    "  [fltum_thread_id] INT64,\n"
    "  [process_id] INT64,\n"
    "  [process_uid] CHAR(16),\n"
    "  [process_path] TEXT,\n"
    "  [operation_type] INT64,\n"
    "  [operation_class_id] INT64,\n"
    "  [operation_id] INT64,\n"
    "  [operation_uid] INT64,\n"
    "  [operation_flags] INT64,\n"
    "  [actions] INT64,\n"
    "  [object_id] INTEGER REFERENCES [objects]([id]) ON DELETE CASCADE ON UPDATE CASCADE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [policies] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [timestamp] INT64,\n"
    "  [thread_id] INTEGER REFERENCES [threads]([id]) ON DELETE CASCADE ON UPDATE CASCADE,\n"
    "  [object_id] INTEGER REFERENCES [objects]([id]) ON DELETE CASCADE ON UPDATE CASCADE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [rules] (\n"
    "  [id] INTEGER PRIMARY KEY,\n"
    "  [timestamp] INT64,\n"
    "  [thread_id] INTEGER REFERENCES [threads]([id]) ON DELETE CASCADE ON UPDATE CASCADE,\n"
    "  [type] INT,\n"
    "  [process_id] INT64,\n"
    "  [process_uid] CHAR(16),\n"
    "  [process_path] TEXT,\n"
    "  [object_id] INTEGER REFERENCES [objects]([id]) ON DELETE CASCADE ON UPDATE CASCADE\n"
    ");\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [machines_uid] ON [machines] ([uid]);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [threads_sessionid_uid_idx] ON [threads] ([session_id], [uid]);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [objects_type_md5_idx] ON [objects] ([type], [md5]);\n";

// The values are positions in kStatements and are passed as plain numbers to QueuedRows::Add and
// OpenCursor. A new statement needs its entry at the same place in both lists.
enum Statement : uint64_t {
  kInsertMachine = 0,
  kInsertSession = 1,
  kInsertThread = 2,
  kInsertObject = 3,
  kInsertFilter = 4,
  kInsertNotification = 5,
  kInsertPolicy = 6,
  kInsertRules = 7,
  kSelectMachines = 8,
  kSelectSessions = 9,
  kSelectThreads = 10,
  kSelectPolicies = 11,
  kSelectRules = 12,
  kSelectFilters = 13,
  kSelectNotifications = 14,
  // Sizes the array below: a surplus text fails to compile, but a forgotten one leaves a null
  // pointer at the end.
  kStatementCount = 15,
};

// Parameters are bound strictly in the order of their numbers, so the value chains in the
// recording methods must follow these texts. The Next methods read columns by their zero-based
// place in the SELECT: in the filters query the MD5 is column 13 and the data column 14. The inner
// joins leave out rows whose object was not stored.
const char* const kStatements[kStatementCount] = {
    "INSERT OR IGNORE INTO [machines] ([uid]) VALUES (?1);",
    "INSERT OR IGNORE INTO [sessions] ([uid], [timestamp], [machine_id]) VALUES (?1, ?2, (SELECT [id] FROM "
    "[machines] WHERE [uid] = ?3));",
    "INSERT OR IGNORE INTO [threads] ([session_id], [win_thread_id], [uid]) VALUES ((SELECT [id] FROM [sessions] "
    "WHERE [uid] = ?1), ?2, ?3);",
    "INSERT OR IGNORE INTO [objects] ([type], [md5], [data]) VALUES (?1, ?2, ?3);",
    "INSERT OR IGNORE INTO [filters] ([timestamp], [thread_id], [fltum_thread_id], [blocking_is_enabled], "
    "[is_low_priority_thread], [filter_flags], [operation_type],    [trigger_event_or_log], [operation_class_id], "
    "[operation_id], [operation_uid], [operation_flags], [actions], [object_id]) VALUES    (?1, (SELECT [id] FROM "
    "[threads] WHERE [session_id] = (SELECT [id] FROM [sessions] WHERE [uid] = ?2) AND [uid] = ?3), ?4, ?5, ?6, "
    "?7, ?8,     ?9, ?10, ?11, ?12, ?13, ?14, (SELECT [id] FROM [objects] WHERE [type] = ?15 AND [md5] = ?16));",
    "INSERT OR IGNORE INTO [notifications] ([timestamp], [thread_id], [fltum_thread_id], [process_id], "
    "[process_uid], [process_path], [operation_type],    [operation_class_id], [operation_id], [operation_uid], "
    "[operation_flags], [actions], [object_id]) VALUES    (?1, (SELECT [id] FROM [threads] WHERE [session_id] = "
    "(SELECT [id] FROM [sessions] WHERE [uid] = ?2) AND [uid] = ?3), ?4, ?5, ?6, ?7, ?8,     ?9, ?10, ?11, ?12, "
    "?13, (SELECT [id] FROM [objects] WHERE [type] = ?14 AND [md5] = ?15));",
    "INSERT OR IGNORE INTO [policies] ([timestamp], [thread_id], [object_id]) VALUES    (?1, (SELECT [id] FROM "
    "[threads] WHERE [session_id] = (SELECT [id] FROM [sessions] WHERE [uid] = ?2) AND [uid] = ?3),     (SELECT "
    "[id] FROM [objects] WHERE [type] = ?4 AND [md5] = ?5));",
    "INSERT OR IGNORE INTO [rules] ([timestamp], [thread_id], [type], [process_id], [process_uid], "
    "[process_path], [object_id]) VALUES    (?1, (SELECT [id] FROM [threads] WHERE [session_id] = (SELECT [id] "
    "FROM [sessions] WHERE [uid] = ?2) AND [uid] = ?3),     ?4, ?5, ?6, ?7, (SELECT [id] FROM [objects] WHERE "
    "[type] = ?8 AND [md5] = ?9));",
    "SELECT [id], [uid] FROM [machines];",
    "SELECT [id], [uid], [timestamp] FROM [sessions] WHERE [machine_id] = (SELECT [id] FROM [machines] WHERE "
    "[uid] = ?1);",
    "SELECT [id], [win_thread_id], [uid] FROM [threads] WHERE [session_id] = (SELECT [id] FROM [sessions] WHERE "
    "[uid] = ?1);",
    "SELECT [p].[id], [p].[timestamp], [o].[type], [o].[md5], [o].[data] FROM [policies] [p] INNER JOIN "
    "[objects] [o] ON [o].[id]=[p].[object_id]    WHERE [p].[thread_id] = (SELECT [t].[id] FROM [threads] [t] "
    "WHERE [t].[uid] = ?1);",
    "SELECT [r].[id], [r].[timestamp], [r].[type], [r].[process_id], [r].[process_uid], [r].[process_path], "
    "[o].[md5], [o].[data] FROM [rules] [r] INNER JOIN [objects] [o] ON [o].[id]=[r].[object_id]    WHERE "
    "[r].[thread_id] = (SELECT [t].[id] FROM [threads] [t] WHERE [t].[uid] = ?1);",
    "SELECT [f].[id], [f].[timestamp], [f].[fltum_thread_id], [f].[blocking_is_enabled], "
    "[f].[is_low_priority_thread], [f].[filter_flags], [f].[operation_type], [f].[trigger_event_or_log],    "
    "[f].[operation_class_id], [f].[operation_id], [f].[operation_uid], [f].[operation_flags], [f].[actions],    "
    "[o].[md5], [o].[data] FROM [filters] [f] INNER JOIN [objects] [o] ON [o].[id] = [f].[object_id]    WHERE "
    "[f].[thread_id] = (SELECT [t].[id] FROM [threads] [t] WHERE [t].[uid] = ?1);",
    "SELECT [n].[id], [n].[timestamp], [n].[fltum_thread_id], [n].[process_id], [n].[process_uid], "
    "[n].[process_path], [n].[operation_type],    [n].[operation_class_id], [n].[operation_id], "
    "[n].[operation_uid], [n].[operation_flags], [n].[actions],    [o].[md5], [o].[data] FROM [notifications] [n] "
    "INNER JOIN [objects] [o] ON [o].[id] = [n].[object_id]    WHERE [n].[thread_id] = (SELECT [t].[id] FROM "
    "[threads] [t] WHERE [t].[uid] = ?1);",
};

// Object types of the [objects] table.
enum : uint32_t { kObjectPolicy = 1, kObjectProcessRules = 2, kObjectDriverRecord = 3 };

// The layers' member names, in layer order.
constexpr const char* kLayerNames[] = {"high", "persistent", "sdk", "integrator", "low"};

using DBSQLite::BindParam;
using DBSQLite::BindParams;

// Appends values to a list, remembering whether every one went in.
class Values {
 public:
  // A null list counts as already failed, so a chain can be written without checking NewParams
  // first.
  explicit Values(BindParams* params) : params_(params), ok_(params != nullptr) {}
  Values& Int(int64_t value) {
    // After a first failure the later values are skipped. Otherwise they would move up into the
    // wrong parameter numbers.
    if (ok_) ok_ = params_->Add(BindParam::Int64(value)) == 0;
    return *this;
  }
  Values& Text(const char* text) {
    if (ok_) ok_ = params_->AddText(text) == 0;
    return *this;
  }
  // A private copy on the database heap, freed by the list or the writer.
  Values& Blob(const void* bytes, uint64_t size) {
    if (!ok_) return *this;
    // An empty blob still asks for one byte, so that a null result can mean nothing but a failed
    // allocation.
    void* copy = DBSQLite::MemAlloc(size == 0 ? 1 : size);
    if (copy == nullptr) {
      ok_ = false;
      return *this;
    }
    // With size 0 the source pointer may be null, which memcpy does not permit.
    if (size != 0) std::memcpy(copy, bytes, size);
    // Once the list accepts the blob, the copy belongs to it together with its free function. When
    // it refuses, the copy is still ours and is freed on the next line.
    ok_ = params_->Add(BindParam::Blob(copy, size, DBSQLite::kCopyOwned, &DBSQLite::MemFree)) == 0;
    if (!ok_) DBSQLite::MemFree(copy);
    return *this;
  }
  bool Ok() const { return ok_; }
  BindParams* List() const { return params_; }

 private:
  BindParams* params_;
  bool ok_;
};

// The text of a string property, empty when absent or of another type.
const char* PropText(const Props::IProps* props, const char* name, String& room) {
  uint32_t status = 0;
  const Props::View* view = props->GetString(name, &status, nullptr);
  if (status != 0 || view == nullptr || view->data == nullptr) return "";
  // The view is copied with its explicit length, so it need not end in a zero. The returned
  // pointer belongs to the room string and holds until that string changes or dies.
  room.assign(view->Chars(), view->length);
  return room.c_str();
}

bool IsStartEvent(const WChar* event) {
  static constexpr char16_t kStart[] = u"start";
  if (event == nullptr) return false;
  // The array size includes the terminator, so six units are compared and the match is exact.
  // "started" fails at the sixth unit, and "star" fails at its own terminator, before anything
  // behind it is read.
  for (size_t i = 0; i < sizeof(kStart) / sizeof(kStart[0]); ++i) {
    if (event[i] != kStart[i]) return false;
  }
  return true;
}

}  // namespace

// The statements of one recording call, queued together when it ends, so that the call takes
// the writer's lock once. A list is freed whenever the writer does not take it.
class QueuedRows {
 public:
  // The owner is kept by reference and used again in the destructor, so it must outlive this
  // object. In this file the object is a local of the owner's own methods.
  explicit QueuedRows(TimeTravel& owner) : owner_(owner) {}
  // Flushing here covers the early returns too: the rows added before a failure are still queued.
  ~QueuedRows() { Flush(); }
  QueuedRows(const QueuedRows&) = delete;
  QueuedRows& operator=(const QueuedRows&) = delete;

  // 0, or 22 when the list is missing or a value could not be added.
  uint32_t Add(uint64_t statement, BindParams* params, bool built) {
    // Takes over the list in each case: it is kept for Flush, or freed at once when it is
    // incomplete or the batch is full. The caller must not touch it afterwards.
    if (params == nullptr) return 22;
    if (!built || count_ == kMaxRows) {
      BindParams::Free(params);
      return 22;
    }
    items_[count_++] = {statement, params};
    return 0;
  }
  // The writer's answer is not the caller's business once the values are built.
  void Flush() {
    // An empty batch does not reach for the writer at all.
    if (count_ == 0) return;
    DBSQLite::IDBHelperAsyncMgr* writer = owner_.GetWriter();
    // The batch is accepted or refused as a whole. On refusal, or without a writer, the lists
    // still belong to this object and are freed one by one.
    if (writer == nullptr || writer->AddAsyncOperations(&owner_, items_, count_, nullptr) != 0) {
      for (uint64_t i = 0; i < count_; ++i) BindParams::Free(items_[i].params);
    }
    // Makes a second flush harmless, since the lists have been handed over or freed by now.
    count_ = 0;
  }

 private:
  // A recording call adds at most three rows: thread, object and the record itself. The machine
  // and session rows travel in a batch of their own, so four leaves one place spare.
  static constexpr uint64_t kMaxRows = 4;
  TimeTravel& owner_;
  DBSQLite::AsyncOperation items_[kMaxRows];
  uint64_t count_ = 0;
};

TimeTravel::TimeTravel() { CX_LOG(CX::Log::kDebug, kTag, "TimeTravel::TimeTravel"); }

TimeTravel::~TimeTravel() {
  // The database goes first, because it was opened with the helper that comes from the writer
  // service released below. After a Stop both pointers are null and are skipped.
  Close();
  if (sdk_ != nullptr) sdk_->Release();
  if (writerService_ != nullptr) writerService_->Release();
  CX_LOG(CX::Log::kDebug, kTag, "TimeTravel::~TimeTravel");
}

const char* TimeTravel::GetSchema() { return kSchema; }
// The array has exactly GetStatementCount entries, and the statement numbers used throughout this
// file are indexes into it.
const char* const* TimeTravel::GetStatements() { return kStatements; }
uint64_t TimeTravel::GetStatementCount() { return kStatementCount; }

// ---------------------------------------------------------------------------------------------
// Life cycle

uint32_t TimeTravel::Start() {
  IObjectManager* owner = GetOwner();
  // A repeated start keeps the service it already has, so its reference is not taken twice.
  if (writerService_ == nullptr) writerService_ = DBSQLite::GetDBAsyncMgr(owner);
  if (writerService_ == nullptr) return 23;
  SDK::ISDK* sdk = Z::GetInterface<SDK::ISDK>(owner);
  if (sdk == nullptr) return 23;
  {
    // RegisterSession reads the SDK pointer under the same lock, possibly on another thread, so
    // the exchange must not happen halfway through its calls.
    SRWExclusiveGuard guard(sessionLock_);
    // The reference left by an earlier start is dropped before the new one takes its place.
    if (sdk_ != nullptr) sdk_->Release();
    sdk_ = sdk;
  }
  String path;
  // Whatever the folder lookup reports, the caller sees 23. The service and the SDK obtained so
  // far stay held until Stop or the destructor.
  if (const uint32_t status = DBSQLite::DataFolderFile(owner, kFileName, kTag, path); status != 0) return 23;
  return Open(path.c_str(), writerService_->GetHelperAsyncMgr());
}

uint32_t TimeTravel::Stop() {
  // Closing comes before the services are released, as in the destructor. Clearing the pointers
  // afterwards lets Stop run twice, or be followed by the destructor, without a double release.
  Close();
  {
    SRWExclusiveGuard guard(sessionLock_);
    if (sdk_ != nullptr) sdk_->Release();
    sdk_ = nullptr;
  }
  if (writerService_ != nullptr) writerService_->Release();
  writerService_ = nullptr;
  return 0;
}

uint32_t TimeTravel::Abort(uint32_t, const char*, uint32_t) {
  Stop();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Identity

uint64_t TimeTravel::Now() {
  Platform::FILETIME now{};
  Platform::GetSystemTimeAsFileTime(&now);
  // A FILETIME counts 100-nanosecond steps since 1601, so dividing by ten gives microseconds: one
  // second is 10000000 steps and becomes 1000000.
  return Platform::FileTimeValue(now) / 10;
}

// Builds the uid from the thread id and the creation time. Windows reuses thread ids, so the id
// alone could merge two threads of one session into a single row.
uint32_t TimeTravel::MakeThreadUid(char (&out)[kThreadUidLength + 1]) {
  Platform::FILETIME created{}, exited{}, kernel{}, user{};
  if (!Platform::GetThreadTimes(Platform::GetCurrentThread(), &created, &exited, &kernel, &user)) {
    // Leaves a valid empty text behind, so the buffer can be read even after a failure.
    out[0] = '\0';
    return 23;
  }
  const uint32_t id = Platform::GetCurrentThreadId();
  // Four bytes of id and eight of creation time make 24 hexadecimal digits. The id 0x1234 is laid
  // down as 34 12 00 00, so the text starts with 34120000.
  uint8_t bytes[12];
  // Both in little-endian memory order, as the Windows structures lie in memory.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  const uint64_t time = Platform::FileTimeValue(created);
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(time >> (8 * i));
  HexText(bytes, sizeof bytes, out);
  return 0;
}

String TimeTravel::SessionUid() {
  // The acquire load pairs with the release store in RegisterSession: once the flag reads true,
  // the strings are complete and are not written again, so no lock is needed. Before that the
  // answer is an empty string.
  return sessionTaken_.load(std::memory_order_acquire) ? sessionUid_ : String();
}

String TimeTravel::MachineUid() {
  return sessionTaken_.load(std::memory_order_acquire) ? machineUid_ : String();
}

uint64_t TimeTravel::SessionTime() {
  // Zero until a recording call has registered the session, under the same rule as the two texts
  // above.
  return sessionTaken_.load(std::memory_order_acquire) ? sessionTime_ : 0;
}

// ---------------------------------------------------------------------------------------------
// Queuing

BindParams* TimeTravel::NewParams() {
  DBSQLite::IDBHelperAsyncMgr* writer = GetWriter();
  // Null without a writer or with the database closed. That is how a recording call learns that
  // there is nothing to record into.
  return writer != nullptr && IsOpen() ? writer->NewBindParams() : nullptr;
}

// Serialised so that two first calls register once; a registration that found the database
// closed is not tried again, only one that found no SDK.
uint32_t TimeTravel::RegisterSession() {
  // The usual path after the first call, taken without the lock.
  if (sessionTaken_.load(std::memory_order_acquire)) return 0;
  SRWExclusiveGuard guard(sessionLock_);
  // Another thread may have registered while this one waited. Relaxed order is enough here because
  // the lock already orders the two.
  if (sessionTaken_.load(std::memory_order_relaxed)) return 0;
  // The flag stays false on this path, so a later call tries again once Start has supplied the
  // SDK.
  if (sdk_ == nullptr) return 22;
  const char* session = sdk_->GetSessionIDString();
  const char* machine = sdk_->GetMachineIDString();
  // The ids are copied into members because the rows and the accessors need them after the SDK has
  // been released.
  sessionUid_ = session != nullptr ? session : "";
  machineUid_ = machine != nullptr ? machine : "";
  sessionTime_ = sdk_->GetBootTime();
  // Runs with the session lock held, and the batch is passed to the writer inside it. Code called
  // from there must therefore not take the session lock again.
  const uint32_t status = QueueSession();
  // Published only now, so that no other thread queues a row before the session's.
  sessionTaken_.store(true, std::memory_order_release);
  return status;
}

uint32_t TimeTravel::QueueSession() {
  // This batch is flushed when the function returns, which is before the flag is published and
  // before the caller's own batch goes out. Machine and session therefore come ahead of the rows
  // that look them up.
  QueuedRows rows(*this);
  BindParams* machineRow = NewParams();
  if (machineRow == nullptr) return 22;
  // Placed first, since the session insert finds its machine id by this uid. A machine known from
  // an earlier run is ignored as a duplicate.
  rows.Add(kInsertMachine, machineRow, Values(machineRow).Text(machineUid_.c_str()).Ok());
  BindParams* sessionRow = NewParams();
  // The machine row added above is still queued on this return.
  if (sessionRow == nullptr) return 22;
  const bool built = Values(sessionRow)
                         .Text(sessionUid_.c_str())
                         .Int(static_cast<int64_t>(sessionTime_))
                         .Text(machineUid_.c_str())
                         .Ok();
  return rows.Add(kInsertSession, sessionRow, built);
}

uint32_t TimeTravel::RegisterCaller(QueuedRows& rows, char (&threadUid)[kThreadUidLength + 1]) {
  // Fills in the thread uid that the caller's row is bound with, and queues the thread ahead of
  // it.
  if (const uint32_t status = RegisterSession(); status != 0) return status;
  if (MakeThreadUid(threadUid) != 0) return 23;
  BindParams* row = NewParams();
  // Not an error at this point: the uid is ready, and the caller's next request for a list reports
  // the closed database as 22.
  if (row == nullptr) return 0;
  const bool built = Values(row)
                         .Text(sessionUid_.c_str())
                         .Int(Platform::GetCurrentThreadId())
                         .Text(threadUid)
                         .Ok();
  // The thread is queued on each recording call instead of being remembered. The unique index on
  // session and uid drops the repeats.
  rows.Add(kInsertThread, row, built);
  return 0;
}

uint32_t TimeTravel::StoreObject(QueuedRows& rows, uint32_t type, const void* bytes, uint64_t size,
                                 char (&md5)[33]) {
  // The digest serves as the key: the caller binds it, with the type, in its own row, and the
  // insert looks up the object id by the pair. Equal content is stored once for each type, and the
  // later inserts are ignored.
  Md5HexString(bytes, size, md5);
  BindParams* row = NewParams();
  if (row == nullptr) return 22;
  // The bytes are copied into the list, so the caller may release its buffer as soon as this
  // returns, although the writer runs later.
  return rows.Add(kInsertObject, row, Values(row).Int(type).Text(md5).Blob(bytes, size).Ok());
}

// ---------------------------------------------------------------------------------------------
// Recording

uint32_t TimeTravel::RecordOperation(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                                     bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                                     uint64_t /*outFilterFlags*/, uint64_t timestamp) {
  // The fields below are read through the record's own offsets.
  if (record == nullptr || !QB::CheckDriverRecord(record, size, nullptr)) return 16;
  // Declared before anything that can fail, so that each return from here on flushes what has been
  // collected.
  QueuedRows rows(*this);
  char threadUid[kThreadUidLength + 1];
  if (const uint32_t status = RegisterCaller(rows, threadUid); status != 0) return status;
  char md5[33];
  if (const uint32_t status = StoreObject(rows, kObjectDriverRecord, record, size, md5); status != 0) return status;

  const auto* bytes = static_cast<const uint8_t*>(record);
  // A four-byte field is read as unsigned and widened, so 0xFFFFFFFF is stored as 4294967295 and
  // not as -1. Other widths are taken as eight bytes.
  const auto field = [bytes](size_t offset, size_t width) -> int64_t {
    return width == 4 ? QB::LoadField<uint32_t>(bytes + offset) : QB::LoadField<int64_t>(bytes + offset);
  };
  BindParams* row = NewParams();
  if (row == nullptr) return 22;
  Values values(row);
  // Parameters 1 to 4, common to both inserts. Session and thread uid serve only to find the
  // thread's row id.
  values.Int(static_cast<int64_t>(timestamp)).Text(sessionUid_.c_str()).Text(threadUid).Int(fltumThreadId);
  // The two inserts differ in the middle: a filter binds parameters 5 to 9 here and a notification
  // 5 to 8. The shared tail below therefore starts at 10 for the one and at 9 for the other.
  if (isFilter) {
    values.Int(blockingIsEnabled ? 1 : 0)
        .Int(isLowPriorityThread ? 1 : 0)
        .Int(static_cast<int64_t>(inFilterFlags))
        .Int(field(offsetof(QB::DriverRecord, OperationType), 4))
        .Int(field(offsetof(QB::DriverRecord, TriggerEventOrLog), 4));
  } else {
    // The field holds an offset into the record and not the bytes themselves; CheckedArrayAt turns
    // it into a count and a pointer.
    const QB::CheckedArray uid =
        QB::CheckedArrayAt(bytes, QB::LoadField<uint32_t>(bytes + offsetof(QB::DriverRecord, ProcessUID)));
    // Two digits for each byte, so a uid of eight bytes becomes sixteen characters, the width of
    // the column. A count of zero leaves the text empty.
    String uidText(2 * static_cast<size_t>(uid.count), '\0');
    if (uid.count != 0) HexText(uid.elements, uid.count, uidText.data());
    const QB::CheckedArray path =
        QB::CheckedArrayAt(bytes, QB::LoadField<uint32_t>(bytes + offsetof(QB::DriverRecord, ProcessPath)));
    String pathText;
    // A path that cannot be converted is stored as empty text rather than costing the whole
    // notification.
    if (WideUnitsToUtf8(path.elements, path.count, pathText) != 0) pathText.clear();
    values.Int(field(offsetof(QB::DriverRecord, ProcessID), 4))
        .Text(uidText.c_str())
        .Text(pathText.c_str())
        .Int(field(offsetof(QB::DriverRecord, OperationType), 4));
  }
  // The closing values have the same order in both inserts. The last two, object type and MD5,
  // select the object queued by StoreObject above.
  values.Int(field(offsetof(QB::DriverRecord, OperationClassID), 8))
      .Int(field(offsetof(QB::DriverRecord, OperationID), 8))
      .Int(field(offsetof(QB::DriverRecord, OperationUID), 8))
      .Int(field(offsetof(QB::DriverRecord, OperationFlags), 8))
      .Int(field(offsetof(QB::DriverRecord, Actions), 8))
      .Int(kObjectDriverRecord)
      .Text(md5);
  // An answer of 0 means that the row was built and collected, not that it has been written; the
  // batch leaves when this scope ends.
  return rows.Add(isFilter ? kInsertFilter : kInsertNotification, row, values.Ok());
}

uint32_t TimeTravel::RecordPolicy(Policy::IAllRules* rules) {
  // Taken before the document is built, so the row carries the moment of the call and not the end
  // of the serialisation.
  const uint64_t now = Now();
  QueuedRows rows(*this);
  char threadUid[kThreadUidLength + 1];
  if (const uint32_t status = RegisterCaller(rows, threadUid); status != 0) return status;
  // Tested after the registration, so even a call without rules leaves its thread in the
  // recording.
  if (rules == nullptr) return 16;
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  uint32_t status = document->SetObject();
  // One member for each layer, named from kLayerNames, which must have an entry for each index
  // below the layer count. A failed status ends the loop.
  for (uint32_t layer = 0; status == 0 && layer < Policy::IAllRules::kLayerCount; ++layer) {
    IValue* member = document->AddMember(kLayerNames[layer], true);
    if (member == nullptr) {
      status = 22;
      break;
    }
    // A layer that cannot write itself stays an empty member.
    if (member->SetObject() == 0) rules->ToValue(layer, member);
  }
  Util::IBuffer* text = nullptr;
  if (status == 0) status = document->WriteJSON(&text);
  // The JSON text is a separate buffer, so the document can go before the status is looked at, and
  // success and failure share this release.
  document->Release();
  if (status != 0) return status;

  char md5[33];
  status = StoreObject(rows, kObjectPolicy, text->GetData(), text->GetSize(), md5);
  // The digest is in the local array and the blob has been copied into its list, so the text is no
  // longer needed.
  text->Release();
  if (status != 0) return status;
  BindParams* row = NewParams();
  // The thread and the object are still queued on this return, without a policy row pointing to
  // them.
  if (row == nullptr) return 22;
  return rows.Add(kInsertPolicy, row,
               Values(row)
                   .Int(static_cast<int64_t>(now))
                   .Text(sessionUid_.c_str())
                   .Text(threadUid)
                   .Int(kObjectPolicy)
                   .Text(md5)
                   .Ok());
}

uint32_t TimeTravel::RecordProcessRules(IObject* process, const WChar* event) {
  const uint64_t now = Now();
  QueuedRows rows(*this);
  char threadUid[kThreadUidLength + 1];
  if (const uint32_t status = RegisterCaller(rows, threadUid); status != 0) return status;

  // Properties and rules are two interfaces of the same process object, each with its own
  // reference. Both must be present for a record to be made.
  Props::IProps* props = Z::QueryInterface<Props::IProps>(process);
  if (props == nullptr) return 16;
  Process::IAllRules* rules = Z::QueryInterface<Process::IAllRules>(process);
  if (rules == nullptr) {
    props->Release();
    return 16;
  }
  IValue* document = Value::New();
  // A failed allocation is carried on as status 22 instead of returning, so that the releases
  // below stay in one place.
  uint32_t status = document == nullptr ? 22 : document->SetObject();
  if (status == 0) {
    IValue* member = document->AddMember("props", true);
    // Unlike the layers further down, the properties must succeed: their failure gives up the
    // record.
    status = member == nullptr ? 22 : props->ToValue(member, false, nullptr, 0);
  }
  if (status == 0) {
    IValue* member = document->AddMember("rules", true);
    status = member == nullptr ? 22 : member->SetObject();
    for (uint32_t layer = 0; status == 0 && layer < Policy::IAllRules::kLayerCount; ++layer) {
      IValue* layerMember = member->AddMember(kLayerNames[layer], true);
      if (layerMember == nullptr) {
        status = 22;
        break;
      }
      // The answer is not looked at, so a layer that cannot write itself does not cost the other
      // layers.
      rules->ToValue(layer, layerMember);
    }
  }
  Util::IBuffer* text = nullptr;
  if (status == 0) status = document->WriteJSON(&text);
  // The document may be null here, when its allocation was what failed.
  if (document != nullptr) document->Release();
  rules->Release();
  if (status != 0) {
    // The properties are held longer than the rules, because process id, uid and path are read
    // from them for the row. Each early return from here on has to release them.
    props->Release();
    return status;
  }

  char md5[33];
  status = StoreObject(rows, kObjectProcessRules, text->GetData(), text->GetSize(), md5);
  text->Release();
  if (status != 0) {
    props->Release();
    return status;
  }
  // PropText returns pointers into these strings, and two of them are in use within one chain, so
  // each property needs a string of its own.
  String puid, path;
  // A null list is let through for the moment: the chain then does nothing, and the properties are
  // released once before the test.
  BindParams* row = NewParams();
  // The fourth value is the rule row's type: 0 for the event "start" and 1 for any other event, a
  // null one included.
  const bool built = Values(row)
                         .Int(static_cast<int64_t>(now))
                         .Text(sessionUid_.c_str())
                         .Text(threadUid)
                         .Int(IsStartEvent(event) ? 0 : 1)
                         .Int(props->GetUInt32("pid", nullptr, 0))
                         .Text(PropText(props, "puid", puid))
                         .Text(PropText(props, "file.path", path))
                         .Int(kObjectProcessRules)
                         .Text(md5)
                         .Ok();
  props->Release();
  if (row == nullptr) return 22;
  return rows.Add(kInsertRules, row, built);
}

// ---------------------------------------------------------------------------------------------
// Cursors

// A cursor is the borrowed statement itself, so that a close the pool does not know answers
// instead of freeing twice.
namespace {

// The cast only hides the statement from callers. No Cursor object exists, so the pointer must be
// turned back before it is used.
DBSQLite::Statement* StatementOf(Cursor* cursor) { return reinterpret_cast<DBSQLite::Statement*>(cursor); }
Cursor* CursorOf(DBSQLite::Statement* statement) { return reinterpret_cast<Cursor*>(statement); }

// A recording is outside input: a NULL where a text belongs reads as the empty text.
const char* ColumnText(sqlite3_stmt* row, int column) {
  // SQLite owns this text and keeps it until the statement is next stepped, reset or finalised.
  // Callers who need it longer must copy it.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text != nullptr ? text : "";
}

void CopyText(sqlite3_stmt* row, int column, String& out) {
  // The text is fetched before its length, because sqlite3_column_bytes then counts the bytes of
  // the UTF-8 form just produced.
  const char* text = ColumnText(row, column);
  out.assign(text, static_cast<size_t>(sqlite3_column_bytes(row, column)));
}

// The stored object's bytes into the caller's buffer. A buffer of the right size is not resized:
// rows of one thread are mostly records of one size, and a resize reallocates.
uint32_t CopyBlob(sqlite3_stmt* row, int column, Util::IBuffer* data) {
  // A caller that wants just the other columns passes no buffer, and the blob is not read.
  if (data == nullptr) return 0;
  const void* bytes = sqlite3_column_blob(row, column);
  const auto size = static_cast<uint64_t>(sqlite3_column_bytes(row, column));
  if (data->GetData() == nullptr || data->GetSize() != size) {
    if (const uint32_t status = data->Resize(size); status != 0) return status;
  }
  // SQLite returns a null pointer for an empty blob, so the copy is skipped at size 0.
  if (size != 0) std::memcpy(data->GetData(), bytes, size);
  return 0;
}

// One step: 0 on a row, 31 at the end, 23 otherwise (Step reports a corrupt file itself). A
// cursor at its end stays there, since SQLite would run the query again.
uint32_t StepCursor(Cursor* cursor, sqlite3_stmt** row) {
  DBSQLite::Statement* statement = StatementOf(cursor);
  if (statement == nullptr) return 16;
  if (statement->handle == nullptr) return 23;
  // Looks at the result kept in the statement, which OpenCursor resets for a new query.
  if (statement->lastResult == SQLITE_DONE) return 31;
  const int step = statement->Step();
  if (step == SQLITE_DONE) return 31;
  if (step != SQLITE_ROW) return 23;
  *row = statement->handle;
  return 0;
}

}  // namespace

uint32_t TimeTravel::OpenCursor(uint64_t query, const char* uid, Cursor** cursor) {
  if (cursor == nullptr) return 16;
  // Gives the statement back to the pool on each of the early returns below, until Detach takes it
  // out.
  DBSQLite::BorrowedStatement select(*this);
  if (select.Borrow(query) != 0) return 23;
  // A pooled statement may still stand in the middle of an earlier query or at its end. The
  // assignment also clears a kept SQLITE_DONE, which would make StepCursor report the end before
  // the first row.
  select->lastResult = sqlite3_reset(select->handle);
  if (select->lastResult != SQLITE_OK || select->ClearBindings() != 0) return 23;
  // The machines query has no parameter to bind. For the others SQLite makes its own copy of the
  // uid, so the caller's text need not outlive this call.
  if (query != kSelectMachines &&
      select->BindText(uid, DBSQLite::kToTerminator, DBSQLite::kCopyTransient, nullptr) != 0) {
    return 23;
  }
  *cursor = CursorOf(select.Detach());
  return 0;
}

uint32_t TimeTravel::CloseCursor(Cursor* cursor) {
  if (cursor == nullptr) return 16;
  // From here on the cursor and the texts read through it must not be used, since the statement
  // may serve another query.
  return ReleaseStatement(StatementOf(cursor)) == 0 ? 0 : 16;
}

uint32_t TimeTravel::OpenMachines(Cursor** cursor) { return OpenCursor(kSelectMachines, nullptr, cursor); }

uint32_t TimeTravel::NextMachine(Cursor* cursor, const char** uid) {
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  // The text is borrowed from the current row: it is valid until the next call on this cursor or
  // its close.
  if (uid != nullptr) *uid = ColumnText(row, 1);
  return 0;
}

uint32_t TimeTravel::OpenSessions(Cursor** cursor, const char* machineUid) {
  return OpenCursor(kSelectSessions, machineUid, cursor);
}

uint32_t TimeTravel::NextSession(Cursor* cursor, const char** uid, uint64_t* timestamp) {
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  if (uid != nullptr) *uid = ColumnText(row, 1);
  // Comes back in the form in which RegisterSession took it from the SDK as boot time.
  if (timestamp != nullptr) *timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
  return 0;
}

uint32_t TimeTravel::OpenThreads(Cursor** cursor, const char* sessionUid) {
  return OpenCursor(kSelectThreads, sessionUid, cursor);
}

uint32_t TimeTravel::NextThread(Cursor* cursor, uint32_t* winThreadId, const char** uid) {
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  if (winThreadId != nullptr) *winThreadId = static_cast<uint32_t>(sqlite3_column_int64(row, 1));
  // Borrowed like the machine uid. This is the value to pass on when opening the policies, rules,
  // filters or notifications of the thread.
  if (uid != nullptr) *uid = ColumnText(row, 2);
  return 0;
}

uint32_t TimeTravel::OpenPolicies(Cursor** cursor, const char* threadUid) {
  return OpenCursor(kSelectPolicies, threadUid, cursor);
}

uint32_t TimeTravel::NextPolicy(Cursor* cursor, PolicyRow* out) {
  // Tested before the step, so a call without an output does not use up a row.
  if (out == nullptr) return 16;
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  out->timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
  CopyText(row, 3, out->md5);
  // When the buffer cannot be resized, the time and the digest are already filled in, and the next
  // call moves on to the following row.
  return CopyBlob(row, 4, out->data);
}

uint32_t TimeTravel::OpenRules(Cursor** cursor, const char* threadUid) {
  return OpenCursor(kSelectRules, threadUid, cursor);
}

uint32_t TimeTravel::NextRule(Cursor* cursor, RuleRow* out) {
  if (out == nullptr) return 16;
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  out->timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
  out->process_id = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
  // Unlike the uids of machines and threads, these texts are copied, so they stay valid after the
  // cursor moves on. Column 2, the start marker, is not handed out.
  CopyText(row, 4, out->process_uid);
  CopyText(row, 5, out->process_path);
  CopyText(row, 6, out->md5);
  return CopyBlob(row, 7, out->data);
}

uint32_t TimeTravel::OpenFilters(Cursor** cursor, const char* threadUid) {
  return OpenCursor(kSelectFilters, threadUid, cursor);
}

uint32_t TimeTravel::NextFilter(Cursor* cursor, FilterRow* out) {
  if (out == nullptr) return 16;
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  out->timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
  out->fltum_thread_id = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
  out->blocking_is_enabled = sqlite3_column_int64(row, 3) != 0;
  out->is_low_priority_thread = sqlite3_column_int64(row, 4) != 0;
  // Only the low half was ever the driver's.
  out->filter_flags = static_cast<uint32_t>(sqlite3_column_int64(row, 5));
  // Columns 6 to 12 are passed over. They were taken from the driver record when it was stored,
  // and the record itself comes back whole in the data.
  CopyText(row, 13, out->md5);
  return CopyBlob(row, 14, out->data);
}

uint32_t TimeTravel::OpenNotifications(Cursor** cursor, const char* threadUid) {
  return OpenCursor(kSelectNotifications, threadUid, cursor);
}

uint32_t TimeTravel::NextNotification(Cursor* cursor, NotificationRow* out) {
  if (out == nullptr) return 16;
  sqlite3_stmt* row = nullptr;
  if (const uint32_t status = StepCursor(cursor, &row); status != 0) return status;
  out->timestamp = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
  out->fltum_thread_id = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
  // The process columns and operation fields, 3 to 11, are likewise left to be read from the
  // record that is copied next.
  CopyText(row, 12, out->md5);
  return CopyBlob(row, 13, out->data);
}

}  // namespace Z::Debug
