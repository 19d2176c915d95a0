/*
 * Replays one recorded session into the hub, one thread per recorded thread. Start binds the hub
 * and the recorder; Run lists the session's threads on the caller's thread, then starts a
 * simulation thread that loads the tasks kind by kind, sorts them by time and runs the task
 * threads. These measure their first pause from the shared startTime_, which keeps them in step.
 * stop_, set under wakeLock_, cuts loading, pauses and task loops short; replayLock_ guards
 * holding and joining the simulation thread. threads_ owns the tasks through raw pointers, so
 * ClearTasks may run only while no replay thread does.
 */
#include "diagnostics/FLTUMSIM.h"

#include <algorithm>
#include <new>

#include "cx/Logger.h"
#include "diagnostics/ITimeTravel.h"
#include "hub/IOperationManager.h"
#include "platform/Time.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "values/IValue.h"

namespace Z::QB {
namespace {

constexpr const char* kTag = FLTUMSIM::kClassId;
constexpr const char* kOperationManagerName = "Z.QB.OperationManager";
constexpr const char* kRecorderName = "Z.Debug.TimeTravel";
// The cursors' status for "no more rows". LoadThreadInfos and LoadKind turn it into success;
// FindFirstSession passes it on, since without a machine or session there is nothing to replay.
constexpr uint32_t kEnd = 31;
constexpr uint32_t kNothingToReplay = 8;
constexpr uint32_t kNotStarted = 18;
// Also what LoadKind answers when a stop request cuts the loading short, so a logged reason 28
// there means a stop.
constexpr uint32_t kBusy = 28;

const SDK::ClassRegistration kRegistration{FLTUMSIM::kClassId, &FLTUMSIM::Create};

// Turning 0 into 1 also keeps the division in PauseBetween defined.
uint32_t SpeedOf(uint32_t speed) { return speed >= 2 && speed <= 100 ? speed : 1; }

// The recorded gap from `previous` to `time`, shortened by the speed: a pause that would be
// negative is none.
uint64_t PauseBetween(uint64_t previous, uint64_t time, uint32_t speed) {
  // From 1000 to 5000 at speed 4 the pause is 1000. The division rounds down, so a gap of 3 at
  // speed 4 is no pause at all.
  return time > previous ? (time - previous) / speed : 0;
}

// The interface I of the owner's object of that name, one reference; null when either is missing.
template <typename I>
I* NamedInterface(IObjectManager* owner, const char* name) {
  IObject* object = owner != nullptr ? owner->GetObject(name) : nullptr;
  if (object == nullptr) return nullptr;
  I* part = QueryInterface<I>(object);
  // The interface carries its own reference; the one from GetObject ends here even when the query
  // found nothing.
  object->Release();
  return part;
}

struct KindTexts {
  Simulator::TaskKind kind;
  const char* failed;
};
// The order is the loading order, and through the stable sort in LoadTasks it also decides which
// of two tasks with equal times in one thread runs first.
constexpr KindTexts kKinds[] = {
    {Simulator::TaskKind::kFilter, "Loading filters failed. Reason {1}"},
    {Simulator::TaskKind::kNotification, "Loading notifications failed. Reason {1}"},
    {Simulator::TaskKind::kRule, "Loading rules failed. Reason {1}"},
    {Simulator::TaskKind::kPolicy, "Loading policies failed. Reason {1}"},
};

// The longest single wait; longer pauses wait again for what is left.
constexpr uint64_t kMaxWaitMilliseconds = 0xFFFFFFF0u;

// Reads the performance counter as nanoseconds; 0 when the counter or its frequency cannot be had.
uint64_t NowNanoseconds() {
  int64_t count = 0;
  int64_t frequency = 0;
  if (!Platform::QueryPerformanceCounter(&count) || !Platform::QueryPerformanceFrequency(&frequency) ||
      frequency <= 0) {
    return 0;
  }
  const auto c = static_cast<uint64_t>(count);
  const auto f = static_cast<uint64_t>(frequency);
  // Whole seconds and the rest are scaled apart, since count * 1000000000 would soon overflow. At
  // 10000000 ticks a second, 25000000 ticks give 2 * 1000000000 plus 5000000 * 1000000000 /
  // 10000000, which is 2500000000.
  return c / f * 1000000000u + c % f * 1000000000u / f;
}

}  // namespace

// The position of a key is the index that ConfigValue takes and config_ is stored by, so a new key
// needs kConfigCount raised with it.
const char* const FLTUMSIM::kConfigKeys[kConfigCount] = {
    "status",
    "filter_filesystem",
    "filter_registry",
    "filter_images",
    "filter_processes",
    "rules_filesystem",
    "rules_registry",
    "rules_images",
    "rules_processes",
    "rules_network",
    "notifications_filesystem",
    "notifications_registry",
    "notifications_images",
    "notifications_processes",
    "notifications_network",
};

FLTUMSIM::FLTUMSIM() {
  for (auto& value : config_) value.store(1, std::memory_order_relaxed);
  Platform::InitializeConditionVariable(&wakeUp_);
  CX_LOG(CX::Log::kDebug, kTag, "FLTUMSIM::FLTUMSIM");
}

// The simulation thread works on this object's members, so it has to be joined before they go.
FLTUMSIM::~FLTUMSIM() {
  (void)Stop();
  CX_LOG(CX::Log::kDebug, kTag, "FLTUMSIM::~FLTUMSIM");
}

// ---------------------------------------------------------------------------------------------
// Life cycle

uint32_t FLTUMSIM::Start() {
  // Start puts every value back to 1, so what UpdateConfig stored before it does not last.
  for (auto& value : config_) value.store(1, std::memory_order_relaxed);
  IObjectManager* owner = GetOwner();
  // The filter and notification tasks need the hub, and say so when it is missing; policies
  // and rule sets replay without it.
  hub_ = NamedInterface<IOperationManager>(owner, kOperationManagerName);
  recorder_ = NamedInterface<Debug::ITimeTravel>(owner, kRecorderName);
  if (recorder_ != nullptr) return 0;
  const uint32_t status = 3;
  // The Stop that follows gives back the hub reference if one was bound, so a failed Start holds
  // nothing.
  CX_LOG(CX::Log::kDebug, kTag, "Could not load simulator. Reason {1}", status);
  (void)Stop();
  return status;
}

// The order matters: the request shortens the wait, the wait ends the threads that still read the
// tasks, and only then may the tasks and the two interfaces go. A second call finds null pointers
// and no held thread and changes nothing.
uint32_t FLTUMSIM::Stop() {
  RequestStop();
  (void)WaitForReplay();
  ClearTasks();
  if (recorder_ != nullptr) recorder_->Release();
  recorder_ = nullptr;
  if (hub_ != nullptr) hub_->Release();
  hub_ = nullptr;
  return 0;
}

// One caller at a time joins the thread: a host waiting here while Stop runs on another thread
// returns once Stop has ended the replay, and Stop then finds it let go.
uint32_t FLTUMSIM::WaitForReplay() {
  // Held during the whole wait, so a Run on another thread blocks here rather than answering 28.
  // RequestStop takes only wakeLock_ and can therefore still end the replay.
  SRWExclusiveGuard guard(replayLock_);
  if (!simulationHeld_) return kNotStarted;
  (void)simulation_.Wait();
  simulationHeld_ = false;
  return 0;
}

uint32_t FLTUMSIM::Abort(uint32_t, const char*, uint32_t) {
  (void)PreStop();
  return Stop();
}

// Pause tests stop_ under the same lock before it sleeps. Without the lock here the wake could
// fall between that test and the sleep and be lost, leaving the thread asleep for the rest of its
// pause.
void FLTUMSIM::RequestStop() {
  SRWExclusiveGuard guard(wakeLock_);
  stop_.store(true);
  Platform::WakeAllConditionVariable(&wakeUp_);
}

// Frees the tasks but keeps the thread entries, so ThreadInfos still lists the threads after a
// Stop.
void FLTUMSIM::ClearTasks() {
  for (ThreadInfo& info : threads_) {
    for (Simulator::ITask* task : info.tasks) delete task;
    info.tasks.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Driver link and configuration

uint32_t FLTUMSIM::GetOption(uint32_t number, uint64_t* value) {
  if (number != kOptionDriverStartTime) return 20;
  if (value != nullptr) *value = 0;
  return 0;
}

uint32_t FLTUMSIM::UpdateConfig(const IValue* config) {
  const bool isObject = config != nullptr && config->IsObject();
  for (uint32_t i = 0; i < kConfigCount; ++i) {
    // Set afresh for each key: a key absent from this object goes back to 1 and does not keep its
    // value from an earlier call.
    int64_t value = 1;
    if (isObject && config->HasMember(kConfigKeys[i])) value = config->Member(kConfigKeys[i])->GetInt(1);
    config_[i].store(value, std::memory_order_relaxed);
  }
  return 0;
}

int64_t FLTUMSIM::ConfigValue(uint32_t index) const {
  return index < kConfigCount ? config_[index].load(std::memory_order_relaxed) : 0;
}

void FLTUMSIM::SetPauseHook(PauseHook hook, void* context) {
  pauseHook_ = hook;
  pauseContext_ = context;
}

// ---------------------------------------------------------------------------------------------
// Run

uint32_t FLTUMSIM::Run(const char* sessionUid, uint32_t speed) {
  if (recorder_ == nullptr) return kNotStarted;
  SRWExclusiveGuard guard(replayLock_);
  // A replay that ended by itself still counts as held until WaitForReplay or Stop has joined its
  // thread.
  if (simulationHeld_) return kBusy;
  String uid;
  if (sessionUid != nullptr && sessionUid[0] != '\0') {
    uid = sessionUid;
  } else if (const uint32_t status = FindFirstSession(uid); status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "Valid session failed. Reason {1}", status);
    return status;
  }
  if (const uint32_t status = LoadThreadInfos(uid.c_str(), SpeedOf(speed)); status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "Getting thread info failed. Reason {1}", status);
    return status;
  }
  if (threads_.empty()) {
    CX_LOG(CX::Log::kDebug, kTag, "No threads to simulate in this session");
    return kNothingToReplay;
  }
  // Cleared here and never by the simulation thread, so a Stop that comes at any time after
  // Run is kept.
  stop_.store(false);
  // On failure simulationHeld_ stays false, so there is nothing to join and a later Run may try
  // again.
  const CX::Result started = simulation_.Start([this] { Simulate(); });
  if (!started.IsOk()) return started.code;
  simulationHeld_ = true;
  return 0;
}

uint32_t FLTUMSIM::FindFirstSession(String& uid) {
  Debug::Cursor* machines = nullptr;
  uint32_t status = recorder_->OpenMachines(&machines);
  String machine;
  const char* text = nullptr;
  if (status == 0) status = recorder_->NextMachine(machines, &text);
  // Copied now because the cursor's text dies with the close below, while the sessions are opened
  // by it afterwards.
  if (status == 0) machine = text != nullptr ? text : "";
  if (machines != nullptr) recorder_->CloseCursor(machines);
  if (status != 0) return status;
  Debug::Cursor* sessions = nullptr;
  status = recorder_->OpenSessions(&sessions, machine.c_str());
  text = nullptr;
  uint64_t timestamp = 0;
  if (status == 0) status = recorder_->NextSession(sessions, &text, &timestamp);
  if (status == 0) uid = text != nullptr ? text : "";
  if (sessions != nullptr) recorder_->CloseCursor(sessions);
  return status;
}

uint32_t FLTUMSIM::LoadThreadInfos(const char* sessionUid, uint32_t speed) {
  // Must come before the vector is cleared: ThreadInfo does not delete its tasks, and clearing
  // alone would leak them.
  ClearTasks();
  threads_.clear();
  Debug::Cursor* cursor = nullptr;
  uint32_t status = recorder_->OpenThreads(&cursor, sessionUid);
  while (status == 0) {
    uint32_t threadId = 0;
    const char* uid = nullptr;
    status = recorder_->NextThread(cursor, &threadId, &uid);
    if (status != 0) break;
    ThreadInfo& info = threads_.emplace_back();
    info.threadId = threadId;
    info.speed = speed;
    info.uid = uid != nullptr ? uid : "";
    // Borrowed without a reference; Stop joins the replay before it releases the hub.
    info.hub = hub_;
    info.manager = GetOwner();
  }
  if (cursor != nullptr) recorder_->CloseCursor(cursor);
  return status == kEnd ? 0 : status;
}

// ---------------------------------------------------------------------------------------------
// The simulation thread

void FLTUMSIM::Simulate() {
  // Run has long returned by now, so failures can only go to the log.
  if (const uint32_t status = LoadTasks(); status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "Task loading failed. Reason {1}", status);
    return;
  }
  if (const uint32_t status = RunTaskThreads(); status != 0) {
    CX_LOG(CX::Log::kDebug, kTag, "Running tasks failed. Reason {1}", status);
  }
}

uint32_t FLTUMSIM::LoadTasks() {
  // The neutral start for the minimum LoadKind takes; it stays all ones when no row can be
  // replayed.
  startTime_ = ~uint64_t{0};
  uint64_t rows = 0;
  uint64_t skipped = 0;
  for (const KindTexts& kind : kKinds) {
    if (const uint32_t status = LoadKind(kind.kind, rows, skipped); status != 0) {
      CX_LOG(CX::Log::kDebug, kTag, kind.failed, status);
      ClearTasks();
      return status;
    }
  }
  if (skipped != 0) {
    CX_LOG(CX::Log::kWarning, kTag, "Skipped {1} of {2} recorded rows: their driver records fail the record check",
           skipped, rows);
  }
  // Kinds were loaded one after the other: a stable sort keeps every task and orders equal
  // times by kind, then by row.
  for (ThreadInfo& info : threads_) {
    std::stable_sort(info.tasks.begin(), info.tasks.end(),
                     [](const Simulator::ITask* a, const Simulator::ITask* b) { return a->Time() < b->Time(); });
  }
  return 0;
}

// A row that cannot be replayed is counted and dropped, so that neither its record nor its time
// (which may lie anywhere) reaches the replay.
uint32_t FLTUMSIM::LoadKind(Simulator::TaskKind kind, uint64_t& rows, uint64_t& skipped) {
  for (ThreadInfo& info : threads_) {
    Debug::Cursor* cursor = nullptr;
    if (const uint32_t status = Simulator::OpenTaskCursor(kind, recorder_, info.uid.c_str(), &cursor);
        status != 0) {
      return status;
    }
    uint32_t status = 0;
    for (;;) {
      // One new task per row. The unique_ptr frees the one that meets the end of the cursor and
      // those that are skipped.
      std::unique_ptr<Simulator::ITask> task(Simulator::CreateTask(kind));
      if (task == nullptr) {
        status = 22;
        break;
      }
      status = task->Next(recorder_, cursor);
      if (status != 0) break;
      ++rows;
      if (!task->Replayable()) {
        ++skipped;
      } else {
        // The minimum spans all threads and kinds, so each task thread counts its first pause from
        // the same moment.
        startTime_ = std::min(startTime_, task->Time());
        info.tasks.push_back(task.release());
      }
      // Tested after every row, so that Stop need not wait for a long recording to be read.
      if (stop_.load()) {
        status = kBusy;
        break;
      }
    }
    recorder_->CloseCursor(cursor);
    if (status != kEnd) return status;
  }
  return 0;
}

uint32_t FLTUMSIM::RunTaskThreads() {
  const size_t count = threads_.size();
  std::unique_ptr<CX::Sys::Thread[]> threads(new (std::nothrow) CX::Sys::Thread[count]);
  if (threads == nullptr) return 22;
  uint32_t status = 0;
  size_t started = 0;
  for (; started < count; ++started) {
    // The address stays good because threads_ changes only in LoadThreadInfos, which Run does not
    // reach while this replay is held.
    ThreadInfo* info = &threads_[started];
    const CX::Result result = threads[started].Start([this, info] { RunThread(*info); });
    if (!result.IsOk()) {
      status = result.code;
      RequestStop();
      break;
    }
  }
  if (status == 0) CX_LOG(CX::Log::kInformation, kTag, "Waiting for task threads to finsh");
  // Joins just the threads that did start, also after a failure: if the third of five fails,
  // started is 2 and two are joined.
  for (size_t i = 0; i < started; ++i) (void)threads[i].Wait();
  if (status == 0) CX_LOG(CX::Log::kInformation, kTag, "TASKS THREADS FINISHED");
  return status;
}

// One recorded thread: its tasks in time order, each after the recorded pause since the one
// before (the first after its distance from the session's first task).
void FLTUMSIM::RunThread(ThreadInfo& info) {
  // With startTime_ 1000 and tasks at 1600 and 1900, speed 1 gives pauses of 600 and 300.
  uint64_t previous = startTime_;
  bool first = true;
  for (Simulator::ITask* task : info.tasks) {
    if (stop_.load()) break;
    const uint64_t time = task->Time();
    const uint64_t wait = PauseBetween(previous, time, info.speed);
    if (wait != 0) {
      if (first) {
        CX_LOG(CX::Log::kInformation, kTag,
               "Thread {2} waiting for {1} microseconds BEFORE starting to run it's tasks", wait, info.threadId);
      } else {
        CX_LOG(CX::Log::kInformation, kTag, "Thread {2} waiting for {1} microseconds", wait, info.threadId);
      }
      if (!Pause(info.threadId, wait)) break;
    }
    (void)task->Run(info.hub, info.manager);
    // The recorded time, not the clock: the time a task takes to run comes on top of the pauses.
    previous = time;
    first = false;
  }
  CX_LOG(CX::Log::kInformation, kTag, "Thread {1} is done", info.threadId);
}

bool FLTUMSIM::Pause(uint32_t threadId, uint64_t microseconds) {
  // A hook that skips the wait must not hide a stop, so the flag still decides the answer.
  if (pauseHook_ != nullptr && !pauseHook_(pauseContext_, threadId, microseconds)) return !stop_.load();
  // A recorded gap is outside input: one too long for the clock waits until a stop.
  const uint64_t start = NowNanoseconds();
  // How many microseconds fit between now and the end of the 64-bit nanosecond range.
  const uint64_t room = (~uint64_t{0} - start) / 1000u;
  const uint64_t deadline = microseconds < room ? start + microseconds * 1000u : ~uint64_t{0};
  SRWExclusiveGuard guard(wakeLock_);
  // Tested again after each wake, since a condition variable may wake without cause and one wait
  // is limited in length.
  while (!stop_.load()) {
    const uint64_t now = NowNanoseconds();
    if (now >= deadline) break;
    // Rounded up: with 1200000 nanoseconds left it waits 2 milliseconds. Rounding down would turn
    // the last fraction into waits of 0 and a busy loop.
    const uint64_t milliseconds = std::min<uint64_t>((deadline - now + 999999u) / 1000000u, kMaxWaitMilliseconds);
    (void)Platform::SleepConditionVariableSRW(&wakeUp_, &wakeLock_, static_cast<uint32_t>(milliseconds), 0);
  }
  return !stop_.load();
}

}  // namespace Z::QB
