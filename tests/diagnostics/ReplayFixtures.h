/*
 * Feeds the simulator from plain vectors that a test fills, and keeps what comes out for
 * comparison. Opening a cursor allocates a Walk over the data, each step answers 0 with a row or
 * 31 at the end, and closing the cursor frees the Walk. Replayed records reach the hub and waits
 * reach the pause hook; both store what they get under a lock. The recording's rows have no lock,
 * so they must be in place before the replay runs.
 */
#pragma once
// Stand-ins for the driver simulator's tests: a recording held in memory behind the recorder's
// cursors (with failures a test chooses), a hub that writes down every record it is handed,
// and a host that starts the simulator between them with its pauses recorded, not waited.
//
//   ReplayHost host;
//   auto& thread = host.recording.AddThread(7, "T7");
//   thread.filters.push_back(MemoryRecording::Filter(100, record));
//   ASSERT_EQ(host.StartAndRun(), 0u);
//   EXPECT_EQ(host.hub->Calls().size(), 1u);
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/FLTUMSIM.h"
#include "diagnostics/ITimeTravel.h"
#include "hub/DriverRecord.h"
#include "hub/IOperationManager.h"
#include "sdk/IBuffer.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"
#include "tests/support/RecordTakingHub.h"
#include "tests/support/RecordBuilder.h"

namespace ZTest {

using Z::Debug::Cursor;
using Z::Debug::ITimeTravel;

// A recording: machines in order, each with sessions in order, each with threads in order.
class MemoryRecording final : public Z::Object<MemoryRecording, ITimeTravel> {
 public:
  static constexpr const char* kClassId = "Z.Debug.TimeTravel";

  // One shape serves all four row kinds. Rules and policies hand out only the timestamp and data,
  // notifications add the thread id, and filters use every field.
  struct Row {
    uint64_t timestamp = 0;
    uint32_t fltumThreadId = 0;
    bool blocking = false;
    bool lowPriority = false;
    uint64_t filterFlags = 0;
    std::string data;
  };
  struct Thread {
    uint32_t id = 0;
    std::string uid;
    std::vector<Row> filters, notifications, rules, policies;
  };
  // Holds uids, not the threads themselves: rows are looked up in the recording's map, so a uid
  // listed in two sessions shares one set of rows.
  struct Session {
    std::string uid;
    std::vector<std::string> threads;  // uids
  };
  struct Machine {
    std::string uid;
    std::vector<Session> sessions;
  };

  // Copies the record's bytes, so the built record may go away afterwards. The values must follow
  // Row's field order, because the struct is filled by position.
  static Row Filter(uint64_t time, const TestSupport::BuiltRecord& record, uint32_t fltum = 0, bool blocking = false,
                    bool low = false, uint64_t flags = 0) {
    return Row{time, fltum, blocking, low, flags,
               std::string(reinterpret_cast<const char*>(record.Record()), record.Size())};
  }
  static Row Document(uint64_t time, std::string text) { return Row{time, 0, false, false, 0, std::move(text)}; }

  // A thread of the last session of the last machine (both made when missing).
  Thread& AddThread(uint32_t id, const std::string& uid) {
    // On an empty recording the first call makes machine M1 and session S1; later calls add to the
    // last ones. Repeating a uid lists it again and replaces its id, but keeps the rows it already
    // has.
    if (machines.empty()) machines.push_back({"M1", {}});
    if (machines.back().sessions.empty()) machines.back().sessions.push_back({"S1", {}});
    machines.back().sessions.back().threads.push_back(uid);
    Thread& thread = threads[uid];
    thread.id = id;
    thread.uid = uid;
    return thread;
  }

  std::vector<Machine> machines;
  // Keyed by thread uid. A std::map does not move its elements on insertion, so references from
  // AddThread stay valid as more threads are added.
  std::map<std::string, Thread> threads;
  // A cursor of this kind ("machines", "sessions", "threads", "filters", "notifications",
  // "rules", "policies") answers this status on open, or on the step after `failAfter` rows.
  std::string failKind;
  uint32_t failStatus = 0;
  // The failure comes before the row with this index: 0 fails the first step, 2 gives two rows and
  // then fails. When it equals the row count, the failure replaces the end status 31; when it is
  // larger, it is not reached.
  int failAfter = -1;  // -1: on open
  // Called with a cursor's kind as it is closed.
  std::function<void(const std::string&)> onClose;

  // The writing half of the interface keeps nothing and answers 20; a test puts rows into the
  // vectors directly.
  uint32_t OpenRecording() override { return 20; }
  uint32_t CloseRecording() override { return 20; }
  uint32_t RecordProcessRules(Z::IObject*, const Z::WChar*) override { return 20; }
  uint32_t RecordOperation(const void*, uint64_t, uint32_t, bool, bool, bool, uint64_t, uint64_t, uint64_t) override {
    return 20;
  }
  uint32_t RecordPolicy(Z::Policy::IAllRules*) override { return 20; }
  uint32_t RecordConditions(Z::IObject*, uint32_t, uint32_t, const void*, const void*, uint64_t) override {
    return 20;
  }

  // The uids are copied into the cursor, so machines added later do not show up in a walk already
  // open.
  uint32_t OpenMachines(Cursor** cursor) override {
    std::vector<std::string> uids;
    for (const Machine& m : machines) uids.push_back(m.uid);
    return Open(cursor, "machines", std::move(uids));
  }
  uint32_t NextMachine(Cursor* cursor, const char** uid) override { return NextText(cursor, uid); }
  uint32_t OpenSessions(Cursor** cursor, const char* machine) override {
    std::vector<std::string> uids;
    for (const Machine& m : machines) {
      // An unknown machine uid is no error: the cursor opens empty and its first step answers 31.
      if (m.uid != machine) continue;
      for (const Session& s : m.sessions) uids.push_back(s.uid);
    }
    return Open(cursor, "sessions", std::move(uids));
  }
  uint32_t NextSession(Cursor* cursor, const char** uid, uint64_t* time) override {
    // Sessions here carry no time, so a caller that asks for one gets 0, even on the step that
    // ends the walk.
    if (time != nullptr) *time = 0;
    return NextText(cursor, uid);
  }
  uint32_t OpenThreads(Cursor** cursor, const char* session) override {
    std::vector<std::string> uids;
    for (const Machine& m : machines) {
      for (const Session& s : m.sessions) {
        if (s.uid == session) uids.insert(uids.end(), s.threads.begin(), s.threads.end());
      }
    }
    return Open(cursor, "threads", std::move(uids));
  }
  uint32_t NextThread(Cursor* cursor, uint32_t* id, const char** uid) override {
    const uint32_t status = NextText(cursor, uid);
    // The uid is written only when the status is 0, so the status is tested before the lookup. A
    // uid without a thread entry gets an empty one made here, with id 0.
    if (status == 0 && id != nullptr) *id = threads[*uid].id;
    return status;
  }
  uint32_t OpenPolicies(Cursor** cursor, const char* uid) override { return OpenRows(cursor, "policies", uid); }
  uint32_t NextPolicy(Cursor* cursor, PolicyRow* row) override { return NextRow(cursor, row); }
  uint32_t OpenRules(Cursor** cursor, const char* uid) override { return OpenRows(cursor, "rules", uid); }
  uint32_t NextRule(Cursor* cursor, RuleRow* row) override { return NextRow(cursor, row); }
  uint32_t OpenFilters(Cursor** cursor, const char* uid) override { return OpenRows(cursor, "filters", uid); }
  uint32_t NextFilter(Cursor* cursor, FilterRow* row) override {
    const uint32_t status = NextRow(cursor, row);
    if (status == 0) {
      // NextRow has filled the timestamp and data and moved the cursor; the fields that only
      // filters have come from the row it stopped on.
      const Row& at = Current(cursor);
      row->fltum_thread_id = at.fltumThreadId;
      row->blocking_is_enabled = at.blocking;
      row->is_low_priority_thread = at.lowPriority;
      row->filter_flags = at.filterFlags;
    }
    return status;
  }
  uint32_t OpenNotifications(Cursor** cursor, const char* uid) override {
    return OpenRows(cursor, "notifications", uid);
  }
  uint32_t NextNotification(Cursor* cursor, NotificationRow* row) override {
    const uint32_t status = NextRow(cursor, row);
    if (status == 0) row->fltum_thread_id = Current(cursor).fltumThreadId;
    return status;
  }
  uint32_t CloseCursor(Cursor* cursor) override {
    std::string kind;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The pointer is searched for before it is dereferenced, so closing a cursor twice fails the
      // test and answers 16 without touching freed memory.
      auto it = std::find(open_.begin(), open_.end(), reinterpret_cast<Walk*>(cursor));
      if (it == open_.end()) {
        ADD_FAILURE() << "closed a cursor that is not open";
        return 16;
      }
      // Copied out because the hook below needs the kind after the cursor is gone.
      kind = (*it)->kind;
      delete *it;
      open_.erase(it);
    }
    // Runs after the lock is released, so the hook may call OpenCursors or open another cursor;
    // the mutex is not recursive and would not allow that from inside the block.
    if (onClose) onClose(kind);
    return 0;
  }

  // Cursors still open.
  size_t OpenCursors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
  }

  // Frees cursors left open without reporting them; a test that cares about leaks compares
  // OpenCursors with 0.
  ~MemoryRecording() override {
    for (Walk* walk : open_) delete walk;
  }

 private:
  // A text cursor uses `texts` and a row cursor uses `rows`, never both. `next` counts the entries
  // handed out so far, which is also the index of the following one.
  struct Walk {
    std::string kind;
    std::vector<std::string> texts;
    const std::vector<Row>* rows = nullptr;
    size_t next = 0;
    // Points into the thread's vector, so adding a row to that vector while the cursor is in use
    // can leave it dangling.
    const Row* current = nullptr;
  };

  uint32_t Open(Cursor** cursor, const std::string& kind, std::vector<std::string> texts,
                const std::vector<Row>* rows = nullptr) {
    // Fails before anything is allocated: the caller's cursor stays as it was and there is nothing
    // to close.
    if (kind == failKind && failAfter < 0) return failStatus;
    auto* walk = new Walk{kind, std::move(texts), rows, 0, nullptr};
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(walk);
    *cursor = reinterpret_cast<Cursor*>(walk);
    return 0;
  }
  uint32_t OpenRows(Cursor** cursor, const std::string& kind, const char* uid) {
    // Static because a cursor keeps a pointer to it after this call returns. It lets an unknown
    // thread uid open as an empty walk.
    static const std::vector<Row> kNone;
    auto found = threads.find(uid);
    const std::vector<Row>* rows = &kNone;
    if (found != threads.end()) {
      Thread& t = found->second;
      rows = kind == "filters" ? &t.filters : kind == "notifications" ? &t.notifications
             : kind == "rules" ? &t.rules : &t.policies;
    }
    return Open(cursor, kind, {}, rows);
  }
  bool Failing(const Walk& walk) const {
    // A failed step does not advance `next`, so stepping again gives the same failure.
    return walk.kind == failKind && failAfter >= 0 && walk.next == static_cast<size_t>(failAfter);
  }
  // The text belongs to the cursor and is valid until CloseCursor; a caller that needs it longer
  // must copy it.
  uint32_t NextText(Cursor* cursor, const char** text) {
    auto* walk = reinterpret_cast<Walk*>(cursor);
    if (Failing(*walk)) return failStatus;
    if (walk->next >= walk->texts.size()) return 31;
    *text = walk->texts[walk->next++].c_str();
    return 0;
  }
  template <typename R>
  uint32_t NextRow(Cursor* cursor, R* row) {
    // Fills the part shared by all row types. The caller must have set `row->data` to a buffer,
    // which is resized to fit each row.
    auto* walk = reinterpret_cast<Walk*>(cursor);
    if (Failing(*walk)) return failStatus;
    if (walk->next >= walk->rows->size()) return 31;
    // The position moves before the buffer is resized, so a row whose Resize fails is passed over
    // by the next step.
    walk->current = &(*walk->rows)[walk->next++];
    row->timestamp = walk->current->timestamp;
    if (const uint32_t status = row->data->Resize(walk->current->data.size()); status != 0) return status;
    if (!walk->current->data.empty()) {
      std::memcpy(row->data->GetData(), walk->current->data.data(), walk->current->data.size());
    }
    return 0;
  }
  // Valid only after NextRow has answered 0 on this cursor; until then `current` is null.
  static const Row& Current(Cursor* cursor) { return *reinterpret_cast<Walk*>(cursor)->current; }

  // Guards the list of open cursors only. A single cursor is stepped without a lock and must not
  // be shared between threads.
  std::mutex mutex_;
  std::vector<Walk*> open_;
};

// A hub that keeps what it is handed, in arrival order.
class CountingHub final : public TestSupport::RecordTakingHub<CountingHub> {
 public:

  struct Call {
    bool filter = false;
    std::string bytes;
    bool blocking = false;
    uint32_t threadIndex = 0;
    bool lowPriority = false;
    uint64_t flags = 0;
    uint64_t uid = 0;  // the record's operation uid
  };

  // Returned after the record has been kept, so a refused record still appears in Calls.
  uint32_t answer = 0;

  uint32_t OnFilter(const Z::QB::DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                    bool lowPriority, uint64_t* filterFlags) override {
    // The bytes are copied during the call, so the caller may reuse its buffer. The flags are read
    // through the pointer and left unchanged.
    Keep({true, Bytes(record, size), blocking, threadIndex, lowPriority, *filterFlags, record->OperationUID});
    return answer;
  }
  uint32_t OnNotification(const Z::QB::DriverRecord* record, uint64_t size, uint32_t threadIndex) override {
    Keep({false, Bytes(record, size), false, threadIndex, false, 0, record->OperationUID});
    return answer;
  }

  std::vector<Call> Calls() {
    // Returns a copy made under the lock, so a test can look while replay threads are still
    // delivering.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Operation uids in arrival order.
  std::vector<uint64_t> Uids() {
    std::vector<uint64_t> uids;
    for (const Call& call : Calls()) uids.push_back(call.uid);
    return uids;
  }

 private:
  static std::string Bytes(const void* record, uint64_t size) {
    return std::string(static_cast<const char*>(record), size);
  }
  void Keep(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A filter record told apart by its operation uid.
inline TestSupport::BuiltRecord FilterRecord(uint64_t uid) {
  return TestSupport::RecordBuilder().Class(1).Id(3).Pre().Process(77).OperationUid(uid).Build();
}

// An object manager holding the recording and the hub under the names the simulator asks for,
// and the simulator itself, whose pauses are written down and skipped.
class ReplayHost {
 public:
  struct Pause {
    uint32_t threadId;
    uint64_t microseconds;
    bool operator==(const Pause&) const = default;
  };

  // An object switched off is still made and released, only not added to the manager. That gives
  // tests a simulator that cannot find its hub or its recording.
  explicit ReplayHost(bool withHub = true, bool withRecording = true)
      : manager(Z::ObjectManager::Make(nullptr)),
        recording(*MemoryRecording::Make(nullptr)),
        hub(CountingHub::Make(nullptr)),
        simulator(Z::QB::FLTUMSIM::Make(nullptr)) {
    if (withRecording) manager->AddObject(&recording);
    if (withHub) manager->AddObject(hub);
    manager->AddObject(simulator);
    // The hook keeps this host's address as its context, which is one reason the host cannot be
    // copied.
    simulator->SetPauseHook(&ReplayHost::OnPause, this);
  }
  ~ReplayHost() {
    // Stopped first, while the hub, the recording and the hook's host still exist. The manager
    // then lets go of its objects before the host releases its own references.
    simulator->Stop();
    manager->RemoveAll();
    simulator->Release();
    hub->Release();
    recording.Release();
    manager->Release();
  }
  ReplayHost(const ReplayHost&) = delete;
  ReplayHost& operator=(const ReplayHost&) = delete;

  // Starts the simulator, replays to the end: Start's or Run's status.
  uint32_t StartAndRun(const char* session = nullptr, uint32_t speed = 1) {
    // Waits only after Run has answered 0; a failed Start returns at once and Run is not called.
    if (const uint32_t status = simulator->Start(); status != 0) return status;
    const uint32_t status = simulator->Run(session, speed);
    if (status == 0) simulator->WaitForReplay();
    return status;
  }
  std::vector<Pause> Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }

  Z::ObjectManager* manager;
  MemoryRecording& recording;
  CountingHub* hub;
  Z::QB::FLTUMSIM* simulator;

 private:
  static bool OnPause(void* context, uint32_t threadId, uint64_t microseconds) {
    auto* self = static_cast<ReplayHost*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->pauses_.push_back({threadId, microseconds});
    // False tells the simulator not to wait, so recorded gaps of any length cost a test no time.
    return false;
  }

  std::mutex mutex_;
  std::vector<Pause> pauses_;
};

}  // namespace ZTest
