#include "sdk/TaskExecutor.h"

#include <new>

#include "cx/Logger.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ITask.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"

namespace Z::TaskExecutor {
namespace {

constexpr const char* kTag = "Z.TaskExecutor.TaskExecutor";

const SDK::ClassRegistration kRegistration{TaskExecutor::kClassId, &TaskExecutor::Factory};

// The pool hints of one run: a long-running task says so for its callback, and a task of
// priority 0 runs with its thread in background mode, which ends with the run.
class RunMode {
 public:
  RunMode(Platform::PTP_CALLBACK_INSTANCE instance, ITask* task) {
    const uint32_t priority = task->GetPriority();
    if (task->IsLongRunning()) (void)Platform::CallbackMayRunLong(instance);
    background_ = priority == 0 &&
                  Platform::SetThreadPriority(Platform::GetCurrentThread(), Platform::kThreadModeBackgroundBegin);
  }
  ~RunMode() {
    if (background_) (void)Platform::SetThreadPriority(Platform::GetCurrentThread(), Platform::kThreadModeBackgroundEnd);
  }
  RunMode(const RunMode&) = delete;
  RunMode& operator=(const RunMode&) = delete;

 private:
  bool background_ = false;
};

// A relative due time in 100-nanosecond units; 0 is a time already past and fires at once.
Platform::FILETIME RelativeDueTime(uint32_t milliseconds) {
  const int64_t hundreds = -static_cast<int64_t>(milliseconds) * 10000;
  return Platform::MakeFileTime(static_cast<uint64_t>(hundreds));
}

}  // namespace

// The environment is bound to a pool only by PreStart.
TaskExecutor::TaskExecutor() {
  CX_LOG(CX::Log::kDebug, kTag, "TaskExecutor::TaskExecutor");
  Platform::InitializeThreadpoolEnvironment(&environment_);
}

// Stop has closed the pool and released the contexts; only the set's nodes are left.
TaskExecutor::~TaskExecutor() {
  CX_LOG(CX::Log::kDebug, kTag, "TaskExecutor::~TaskExecutor");
  Platform::DestroyThreadpoolEnvironment(&environment_);
}

// Keeps a value for whoever asks; the kit gives it no meaning.
uint32_t TaskExecutor::SetOption(uint32_t value) {
  option_.store(value, std::memory_order_relaxed);
  return 0;
}

// The value SetOption stored, 2 until then.
uint32_t TaskExecutor::GetOption() { return option_.load(std::memory_order_relaxed); }

// Makes the private pool, capped at two threads per active processor, and its cleanup group.
// A failure is not reported: the executor then has no pool and refuses tasks with 18.
uint32_t TaskExecutor::PreStart() {
  SRWExclusiveGuard gate(poolLock_);
  if (pool_ != nullptr) return 0;
  Platform::PTP_POOL pool = Platform::CreateThreadpool(nullptr);
  if (pool == nullptr) return 0;
  Platform::PTP_CLEANUP_GROUP group = Platform::CreateThreadpoolCleanupGroup();
  if (group == nullptr) {
    Platform::CloseThreadpool(pool);
    return 0;
  }
  Platform::SetThreadpoolCallbackPool(&environment_, pool);
  Platform::SetThreadpoolThreadMaximum(pool, 2 * Platform::GetActiveProcessorCount(Platform::kAllProcessorGroups));
  Platform::SetThreadpoolCallbackCleanupGroup(&environment_, group, &CleanupCallback);
  pool_ = pool;
  cleanupGroup_ = group;
  return 0;
}

// A task with due time and period 0 becomes a work item that runs once at once; any other
// becomes a timer.
uint32_t TaskExecutor::AddTask(IObject* object) {
  SRWSharedGuard gate(poolLock_);
  if (pool_ == nullptr) return 18;
  ITask* task = Z::QueryInterface<ITask>(object);
  if (task == nullptr) return 16;

  uint32_t status = 0;
  auto* context = new (std::nothrow) TaskContext{this, object};
  const uint32_t due = task->GetDueTime();
  const uint32_t period = due == 0 ? task->GetPeriod() : 0;
  if (context == nullptr) {
    status = 22;
  } else if (due == 0 && period == 0) {
    status = ScheduleWork(context, object, task->GetWindowLength());
  } else {
    const uint32_t timerPeriod = due == 0 ? period : task->GetPeriod();
    status = ScheduleTimer(context, object, due, timerPeriod, task->GetWindowLength());
  }
  task->Release();
  return status;
}

// The work-item half of AddTask; the context is consumed whatever happens.
uint32_t TaskExecutor::ScheduleWork(TaskContext* context, IObject* object, uint32_t window) {
  Platform::PTP_WORK work = Platform::CreateThreadpoolWork(&WorkCallback, context, &environment_);
  if (work == nullptr) {
    delete context;
    return 22;
  }
  if (!Insert(context)) {
    Platform::CloseThreadpoolWork(work);
    delete context;
    return 22;
  }
  Platform::SubmitThreadpoolWork(work);
  CX_LOG(CX::Log::kDebug, kTag, "Added context({1:X}) task({2}) due({3}) period({4}) wl({5})", context,
         object->GetClassId(), uint32_t{0}, uint32_t{0}, window);
  return 0;
}

// The timer half of AddTask; the context is consumed whatever happens.
uint32_t TaskExecutor::ScheduleTimer(TaskContext* context, IObject* object, uint32_t due, uint32_t period,
                                     uint32_t window) {
  context->periodic = period != 0;
  Platform::PTP_TIMER timer = Platform::CreateThreadpoolTimer(&TimerCallback, context, &environment_);
  if (timer == nullptr) {
    delete context;
    return 22;
  }
  if (!Insert(context)) {
    Platform::CloseThreadpoolTimer(timer);
    delete context;
    return 22;
  }
  const Platform::FILETIME dueTime = RelativeDueTime(due);
  Platform::SetThreadpoolTimer(timer, &dueTime, period, window);
  CX_LOG(CX::Log::kDebug, kTag, "Added context({1:X}) task({2}) due({3}) period({4}) wl({5})", context,
         object->GetClassId(), due, period, window);
  return 0;
}

// The context's reference on the task is taken here, and given back when the set refuses it.
bool TaskExecutor::Insert(TaskContext* context) {
  context->task->AddRef();
  try {
    SRWExclusiveGuard guard(lock_);
    contexts_.insert(context);
    return true;
  } catch (...) {
    context->task->Release();
    return false;
  }
}

// Only the callback that ends its context calls this, and Stop waits for callbacks before it
// releases what is left, so the context is still in the set.
void TaskExecutor::Finish(TaskContext* context) {
  {
    SRWExclusiveGuard guard(lock_);
    contexts_.erase(context);
  }
  context->task->Release();
  delete context;
}

// Callbacks of the stopped timer that the pool already holds may still come; they find the
// context on the retired list, which Stop frees once the pool has let go of the timer.
bool TaskExecutor::Retire(TaskContext* context) {
  {
    SRWExclusiveGuard guard(lock_);
    if (context->retired) return false;
    context->retired = true;
    contexts_.erase(context);
    context->nextRetired = retired_;
    retired_ = context;
  }
  context->task->Release();
  return true;
}

// The task interface of a timer's context with one reference, or null for a retired context.
ITask* TaskExecutor::AcquireTimerTask(TaskContext* context) {
  SRWExclusiveGuard guard(lock_);
  if (context->retired) return nullptr;
  return Z::QueryInterface<ITask>(context->task);
}

// The wake-up happens under the lock, so Stop cannot miss it, and nothing touches the executor
// once the lock is given back.
void TaskExecutor::LeaveCallback() {
  SRWExclusiveGuard guard(lock_);
  if (callbacks_.fetch_sub(1, std::memory_order_relaxed) == 1) Platform::WakeAllConditionVariable(&callbacksDone_);
}

// One run of a one-shot task, then its work item and context go.
void TaskExecutor::WorkCallback(Platform::PTP_CALLBACK_INSTANCE instance, void* parameter, Platform::PTP_WORK work) {
  auto* context = static_cast<TaskContext*>(parameter);
  TaskExecutor* executor = context->executor;
  executor->EnterCallback();
  CX_LOG(CX::Log::kDebug, kTag, "WorkCallback context({1:X})", context);
  IObject* object = context->task;
  ITask* task = Z::QueryInterface<ITask>(object);
  if (task != nullptr) {
    RunMode mode(instance, task);
    CX_LOG(CX::Log::kDebug, kTag, "WorkCallback start context({1:X}) task({2})", context, object->GetClassId());
    (void)task->Run();
    CX_LOG(CX::Log::kDebug, kTag, "WorkCallback end context({1:X}) task({2})", context, object->GetClassId());
  }
  CX_LOG(CX::Log::kDebug, kTag, "WorkCallback close worker and release context({1:X}) task({2})", context,
         object->GetClassId());
  Platform::CloseThreadpoolWork(work);
  executor->Finish(context);
  if (task != nullptr) task->Release();
  executor->LeaveCallback();
}

// One run of a delayed or periodic task. A period that reads 0 after the run ends the task.
void TaskExecutor::TimerCallback(Platform::PTP_CALLBACK_INSTANCE instance, void* parameter, Platform::PTP_TIMER timer) {
  auto* context = static_cast<TaskContext*>(parameter);
  TaskExecutor* executor = context->executor;
  executor->EnterCallback();
  CX_LOG(CX::Log::kDebug, kTag, "TimerCallback context({1:X})", context);
  ITask* task = executor->AcquireTimerTask(context);
  if (task == nullptr) {
    executor->LeaveCallback();
    return;
  }
  IObject* object = context->task;
  if (context->stop.load(std::memory_order_relaxed)) {
    CX_LOG(CX::Log::kDebug, kTag, "TimerCallback context({1:X}) task({2}) stop({3})", context, object->GetClassId(),
           true);
    task->Release();
    executor->LeaveCallback();
    return;
  }
  {
    RunMode mode(instance, task);
    CX_LOG(CX::Log::kDebug, kTag, "TimerCallback start context({1:X}) task({2})", context, object->GetClassId());
    (void)task->Run();
    CX_LOG(CX::Log::kDebug, kTag, "TimerCallback end context({1:X}) task({2}) stop({3})", context,
           object->GetClassId(), context->stop.load(std::memory_order_relaxed));
  }
  if (task->GetPeriod() == 0) {
    CX_LOG(CX::Log::kDebug, kTag, "TimerCallback close timer and release context({1:X}) task({2}) stop({3})", context,
           object->GetClassId(), context->stop.load(std::memory_order_relaxed));
    if (context->periodic) {
      // Another run of this timer may be queued or running: stop it, keep the context's memory.
      Platform::SetThreadpoolTimer(timer, nullptr, 0, 0);
      (void)executor->Retire(context);
    } else {
      Platform::CloseThreadpoolTimer(timer);
      executor->Finish(context);
    }
  }
  task->Release();
  executor->LeaveCallback();
}

// The pool dropped a member's pending callbacks; Stop releases its context afterwards.
void TaskExecutor::CleanupCallback(void* objectContext, void*) {
  CX_LOG(CX::Log::kDebug, kTag, "CleanupCallback context({1:X})", objectContext);
}

// Cancels every task still held, closes the pool's work items and timers (dropping pending
// runs, waiting for running ones), closes the pool and releases what is left.
uint32_t TaskExecutor::Stop() {
  Platform::PTP_POOL pool = nullptr;
  Platform::PTP_CLEANUP_GROUP group = nullptr;
  {
    // From here on AddTask answers 18, and none is half-way through making an item.
    SRWExclusiveGuard gate(poolLock_);
    pool = pool_;
    group = cleanupGroup_;
    pool_ = nullptr;
    cleanupGroup_ = nullptr;
  }
  CancelAll();
  if (group != nullptr) {
    CX_LOG(CX::Log::kDebug, kTag, "CloseThreadpoolCleanupGroupMembers start");
    Platform::CloseThreadpoolCleanupGroupMembers(group, true, nullptr);
    CX_LOG(CX::Log::kDebug, kTag, "CloseThreadpoolCleanupGroupMembers end");
    Platform::CloseThreadpoolCleanupGroup(group);
  }
  if (pool != nullptr) Platform::CloseThreadpool(pool);
  WaitForCallbacks();
  ReleaseAll();
  return 0;
}

// Sets every context's stop flag and tells its task, under the lock.
void TaskExecutor::CancelAll() {
  SRWExclusiveGuard guard(lock_);
  for (TaskContext* context : contexts_) {
    CX_LOG(CX::Log::kDebug, kTag, "Stopping task({1}) context({2:X})", context->task->GetClassId(), context);
    context->stop.store(true, std::memory_order_relaxed);
    if (ITask* task = Z::QueryInterface<ITask>(context->task)) {
      (void)task->Cancel();
      task->Release();
    }
  }
}

// Callbacks whose item closed itself are no longer the cleanup group's to wait for.
void TaskExecutor::WaitForCallbacks() {
  SRWExclusiveGuard guard(lock_);
  while (callbacks_.load(std::memory_order_relaxed) != 0) {
    (void)Platform::SleepConditionVariableSRW(&callbacksDone_, &lock_, Platform::kInfinite, 0);
  }
}

// Empties the set and the retired list; the references go after the lock, so that a task
// ending here cannot reach the executor while it holds it.
void TaskExecutor::ReleaseAll() {
  ContextSet held;
  TaskContext* retired = nullptr;
  {
    SRWExclusiveGuard guard(lock_);
    CX_LOG(CX::Log::kDebug, kTag, "Stop contexts({1})", static_cast<uint64_t>(contexts_.size()));
    for (TaskContext* context : contexts_) {
      CX_LOG(CX::Log::kDebug, kTag, "Releasing task({1}) context({2:X})", context->task->GetClassId(), context);
    }
    held.swap(contexts_);
    retired = retired_;
    retired_ = nullptr;
  }
  for (TaskContext* context : held) {
    context->task->Release();
    delete context;
  }
  while (retired != nullptr) {
    TaskContext* next = retired->nextRetired;
    delete retired;
    retired = next;
  }
}

// Abort ends the executor just as Stop does.
uint32_t TaskExecutor::Abort(uint32_t, const char*, uint32_t) {
  (void)Stop();
  return 0;
}

}  // namespace Z::TaskExecutor
