#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::TaskExecutor {

// Background work handed to the task executor. Its timing decides the kind of run: due time
// and period both 0 run it once at once, anything else on a timer.
class ITask : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TaskExecutor.ITask";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // One run on a pool thread; the result is not examined.
  virtual uint32_t Run() = 0;
  // Told by the executor's stop while it holds its lock: only signal the task and return,
  // never add a task or wait for a run to end.
  virtual uint32_t Cancel() = 0;
  // True: each run tells the pool that it may take long.
  virtual bool IsLongRunning() = 0;
  // 0 runs the task with the thread in background mode.
  virtual uint32_t GetPriority() = 0;
  // Milliseconds before the first run.
  virtual uint32_t GetDueTime() = 0;
  // Milliseconds between runs; asked when the timer is set and again after every run, where 0
  // ends the task.
  virtual uint32_t GetPeriod() = 0;
  // Milliseconds by which the pool may delay a timer run to batch it with others.
  virtual uint32_t GetWindowLength() = 0;
};

}  // namespace Z::TaskExecutor
