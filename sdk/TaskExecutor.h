#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>

#include "platform/Synchronization.h"
#include "platform/ThreadPool.h"
#include "sdk/IPlugin.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"

namespace Z::TaskExecutor {

class ITask;
class TaskExecutor;

// One accepted task, from AddTask until its last run or the executor's stop.
struct TaskContext {
  TaskExecutor* executor;
  // Holds one reference while the context is in the executor's set.
  IObject* task;
  // Set by Stop under the lock, read by timer callbacks without it.
  std::atomic<bool> stop{false};
  // The timer repeats by itself, so two of its runs may overlap.
  bool periodic = false;
  // A periodic task whose period read 0: its timer is stopped but stays open, and callbacks
  // already handed to the pool find the context retired instead of freed. Under the lock.
  bool retired = false;
  TaskContext* nextRetired = nullptr;
};

// The kit's background work: one-shot, delayed and periodic tasks on a private thread pool.
class TaskExecutor final : public Object<TaskExecutor, ITaskExecutor, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.TaskExecutor.TaskExecutor";

  TaskExecutor();
  ~TaskExecutor() override;

  // Stores a value that nothing in the kit reads; always 0.
  virtual uint32_t SetOption(uint32_t value);
  virtual uint32_t GetOption();

  uint32_t AddTask(IObject* task) override;

  uint32_t Start() override { return 0; }
  uint32_t Stop() override;
  uint32_t PreStart() override;
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

 private:
  using ContextSet = std::set<TaskContext*, std::less<TaskContext*>, ZMem::STLAlloc<TaskContext*, ZMem::kStl>>;

  static void WorkCallback(Platform::PTP_CALLBACK_INSTANCE instance, void* parameter, Platform::PTP_WORK work);
  static void TimerCallback(Platform::PTP_CALLBACK_INSTANCE instance, void* parameter, Platform::PTP_TIMER timer);
  static void CleanupCallback(void* objectContext, void* cleanupContext);

  uint32_t ScheduleWork(TaskContext* context, IObject* object, uint32_t window);
  uint32_t ScheduleTimer(TaskContext* context, IObject* object, uint32_t due, uint32_t period, uint32_t window);
  // Enters a new context into the set with its task reference; false when the set cannot grow.
  bool Insert(TaskContext* context);
  // Takes the context out of the set and drops its task reference and its memory.
  void Finish(TaskContext* context);
  // Stops a periodic task whose period read 0; false when an overlapping run did it first.
  bool Retire(TaskContext* context);
  ITask* AcquireTimerTask(TaskContext* context);
  // The three steps of Stop after the pool has been taken away.
  void CancelAll();
  void WaitForCallbacks();
  void ReleaseAll();
  // Every callback counts itself in and out, so that Stop returns only when no callback can
  // still touch the executor, including those whose item closed itself.
  void EnterCallback() { callbacks_.fetch_add(1, std::memory_order_relaxed); }
  void LeaveCallback();

  ContextSet contexts_;
  Platform::SRWLOCK lock_;  // guards the set, the retired list and the callback count's wake-up
  Platform::CONDITION_VARIABLE callbacksDone_;
  std::atomic<uint32_t> callbacks_{0};
  TaskContext* retired_ = nullptr;
  // Guards the pool, the cleanup group and the environment: AddTask holds it shared while it
  // makes and schedules its item, so Stop never closes them under an item being made.
  Platform::SRWLOCK poolLock_;
  Platform::PTP_POOL pool_ = nullptr;
  Platform::TP_CALLBACK_ENVIRON environment_;
  Platform::PTP_CLEANUP_GROUP cleanupGroup_ = nullptr;
  std::atomic<uint32_t> option_{2};
};

}  // namespace Z::TaskExecutor
