#pragma once
// The session recorder: what a diagnostic component hands it of a session (driver records,
// policy changes, per-process rule sets), and the cursors that read a recording back for the
// replay. No component of the kit calls the recording operations; a diagnostic component finds
// a recorder through its owner by this interface id.
//
// Time stamps are microseconds since 1601-01-01 UTC (a Windows file time divided by 10).
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Policy {
class IAllRules;
}  // namespace Z::Policy

namespace Z::Util {
class IBuffer;
}  // namespace Z::Util

namespace Z::Debug {

// An open query over a recording; only the recorder that opened it can read or close it.
class Cursor;

class ITimeTravel : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Debug.ITimeTravel";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Rows of the record cursors. The caller owns each row and its data buffer, which the cursor
  // resizes and fills with the stored document or driver record.
  struct FilterRow {
    uint64_t timestamp = 0;
    uint32_t fltum_thread_id = 0;
    bool blocking_is_enabled = false;
    bool is_low_priority_thread = false;
    uint64_t filter_flags = 0;
    String md5;
    Util::IBuffer* data = nullptr;
  };
  struct NotificationRow {
    uint64_t timestamp = 0;
    uint32_t fltum_thread_id = 0;
    String md5;
    Util::IBuffer* data = nullptr;
  };
  struct PolicyRow {
    uint64_t timestamp = 0;
    String md5;
    Util::IBuffer* data = nullptr;
  };
  struct RuleRow {
    uint64_t timestamp = 0;
    uint32_t process_id = 0;
    String process_uid;
    String process_path;
    String md5;
    Util::IBuffer* data = nullptr;
  };

  virtual uint32_t OpenRecording() = 0;
  virtual uint32_t CloseRecording() = 0;
  // The process's properties and rule set; `event` names the occasion ("start" or another).
  virtual uint32_t RecordProcessRules(IObject* process, const WChar* event) = 0;
  // One driver record as the driver sent it, a filter request or a notification.
  virtual uint32_t RecordOperation(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                                   bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                                   uint64_t outFilterFlags, uint64_t timestamp) = 0;
  // The whole policy, all five layers.
  virtual uint32_t RecordPolicy(Policy::IAllRules* rules) = 0;
  // The compiled conditions of a process and their raw data, as the debug manager's
  // OnProcessPolicies hands them over: the rule provider's block writer
  // (QB::ProcessPolicies::Writer) and the block it laid out, with the two content keys.
  virtual uint32_t RecordConditions(IObject* process, uint32_t oldCrc32, uint32_t newCrc32, const void* conditions,
                                    const void* data, uint64_t size) = 0;

  // Cursors: open, next until 31 (or an error), close, also after an error. Texts handed out
  // point into the current row and live until the next step or the close.
  virtual uint32_t OpenMachines(Cursor** cursor) = 0;
  virtual uint32_t CloseCursor(Cursor* cursor) = 0;
  virtual uint32_t NextMachine(Cursor* cursor, const char** uid) = 0;
  virtual uint32_t OpenSessions(Cursor** cursor, const char* machineUid) = 0;
  virtual uint32_t NextSession(Cursor* cursor, const char** uid, uint64_t* timestamp) = 0;
  virtual uint32_t OpenThreads(Cursor** cursor, const char* sessionUid) = 0;
  virtual uint32_t NextThread(Cursor* cursor, uint32_t* winThreadId, const char** uid) = 0;
  virtual uint32_t OpenPolicies(Cursor** cursor, const char* threadUid) = 0;
  virtual uint32_t NextPolicy(Cursor* cursor, PolicyRow* row) = 0;
  virtual uint32_t OpenRules(Cursor** cursor, const char* threadUid) = 0;
  virtual uint32_t NextRule(Cursor* cursor, RuleRow* row) = 0;
  virtual uint32_t OpenFilters(Cursor** cursor, const char* threadUid) = 0;
  virtual uint32_t NextFilter(Cursor* cursor, FilterRow* row) = 0;
  virtual uint32_t OpenNotifications(Cursor** cursor, const char* threadUid) = 0;
  virtual uint32_t NextNotification(Cursor* cursor, NotificationRow* row) = 0;
};

}  // namespace Z::Debug
