#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::TaskExecutor {

// Runs tasks (objects offering ITask) on the kit's private thread pool.
class ITaskExecutor : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TaskExecutor.ITaskExecutor";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Schedules the task and keeps a reference to it until its last run or the executor's stop.
  // 0, 18 when the executor has no pool, 16 when the object offers no task interface, 22 when
  // the pool object cannot be made.
  virtual uint32_t AddTask(IObject* task) = 0;
};

}  // namespace Z::TaskExecutor
