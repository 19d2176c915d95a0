#pragma once
#include <atomic>
#include <cstdint>

#include "cx/WideString.h"
#include "diagnostics/ITimeTravel.h"
#include "platform/Synchronization.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "storage/DBHelper.h"

namespace Z::SDK {
class ISDK;
}  // namespace Z::SDK

namespace Z::DBSQLite {
class IDBAsyncMgr;
class BindParams;
}  // namespace Z::DBSQLite

namespace Z::Debug {

class QueuedRows;

// The SQLite recorder "Z.Debug.TimeTravel": a session recorded into ztt.db in the data folder.
// Every recording call only queues statements on the shared batched writer; rows find their
// machine, session, thread and object by sub-selects on uids and MD5 texts, never by ids held
// here, so that queued statements stay right whenever they run. Documents and driver records
// are stored once per type and MD5, however often they are recorded.
//
// Recording calls may come from any thread at once. The first one registers the machine and
// the session once, under a lock; later ones read the session fields without it.
//
// The cursors read the file back between Start and Stop, each over a statement of its own from
// the pool, also while recording goes on. A recording is outside input: a NULL text column
// reads as the empty text, a missing object as no bytes, and no column is decoded. Cursor
// statuses: 0 a row; 31 the end (and every step after it); 16 a null cursor or row, or a close
// of a cursor this recorder did not hand out; 23 a database failure; a buffer's own status
// when it cannot grow to the stored bytes. A row record with a null data buffer gets no bytes.
class TimeTravel final : public Object<TimeTravel, ITimeTravel, IPlugin>, public DBSQLite::DBHelper {
 public:
  static constexpr const char* kClassId = "Z.Debug.TimeTravel";
  static constexpr const char* kFileName = "ztt.db";
  // Thread uids: the thread id's 4 bytes and the creation time's 8, as hexadecimal text.
  static constexpr uint64_t kThreadUidLength = 24;

  TimeTravel();
  ~TimeTravel() override;

  // DBHelper
  const char* GetSchema() override;
  const char* const* GetStatements() override;
  uint64_t GetStatementCount() override;

  // ITimeTravel
  uint32_t OpenRecording() override { return 0; }
  uint32_t CloseRecording() override { return 0; }
  uint32_t RecordProcessRules(IObject* process, const WChar* event) override;
  uint32_t RecordOperation(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                           bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                           uint64_t outFilterFlags, uint64_t timestamp) override;
  uint32_t RecordPolicy(Policy::IAllRules* rules) override;
  uint32_t RecordConditions(IObject*, uint32_t, uint32_t, const void*, const void*, uint64_t) override { return 0; }
  uint32_t OpenMachines(Cursor** cursor) override;
  uint32_t CloseCursor(Cursor* cursor) override;
  uint32_t NextMachine(Cursor* cursor, const char** uid) override;
  uint32_t OpenSessions(Cursor** cursor, const char* machineUid) override;
  uint32_t NextSession(Cursor* cursor, const char** uid, uint64_t* timestamp) override;
  uint32_t OpenThreads(Cursor** cursor, const char* sessionUid) override;
  uint32_t NextThread(Cursor* cursor, uint32_t* winThreadId, const char** uid) override;
  uint32_t OpenPolicies(Cursor** cursor, const char* threadUid) override;
  uint32_t NextPolicy(Cursor* cursor, PolicyRow* row) override;
  uint32_t OpenRules(Cursor** cursor, const char* threadUid) override;
  uint32_t NextRule(Cursor* cursor, RuleRow* row) override;
  uint32_t OpenFilters(Cursor** cursor, const char* threadUid) override;
  uint32_t NextFilter(Cursor* cursor, FilterRow* row) override;
  uint32_t OpenNotifications(Cursor** cursor, const char* threadUid) override;
  uint32_t NextNotification(Cursor* cursor, NotificationRow* row) override;

  // IPlugin. Start takes the shared writer and the SDK and opens ztt.db; Stop closes it and
  // lets both go, keeping the session, so a later Start records on under it.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // The calling thread's uid into `out` (kThreadUidLength characters and a zero). 23 when the
  // thread's creation time cannot be had.
  static uint32_t MakeThreadUid(char (&out)[kThreadUidLength + 1]);
  // Now, in recorder time: microseconds since 1601.
  static uint64_t Now();

  // The session fields, empty and 0 until the first recording call registered them.
  String SessionUid();
  String MachineUid();
  uint64_t SessionTime();

 private:
  // The machine and session rows, once; 0 or 22.
  uint32_t RegisterSession();
  // The machine and session rows, queued before the call returns; under the session lock.
  uint32_t QueueSession();
  // The session, then the calling thread's row; 0, 22 or 23. `threadUid` is filled.
  uint32_t RegisterCaller(QueuedRows& rows, char (&threadUid)[kThreadUidLength + 1]);
  // An objects row for a private copy of the bytes; the MD5 text goes to `md5`.
  uint32_t StoreObject(QueuedRows& rows, uint32_t type, const void* bytes, uint64_t size, char (&md5)[33]);
  DBSQLite::BindParams* NewParams();
  // A statement of `query` reset, with `uid` bound unless it is the machines query.
  uint32_t OpenCursor(uint64_t query, const char* uid, Cursor** cursor);

  friend class QueuedRows;

  // Held from Start to Stop. The SDK pointer is read by registration under the session lock.
  SDK::ISDK* sdk_ = nullptr;
  DBSQLite::IDBAsyncMgr* writerService_ = nullptr;

  // Written once under sessionLock_, then only read: sessionTaken_ publishes them.
  Platform::SRWLOCK sessionLock_;
  std::atomic<bool> sessionTaken_{false};
  String sessionUid_;
  String machineUid_;
  uint64_t sessionTime_ = 0;
};

}  // namespace Z::Debug
