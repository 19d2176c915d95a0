#pragma once
#include <cstdint>

#include "sdk/ITask.h"
#include "sdk/Object.h"

namespace Z {
class IObjectManager;
}  // namespace Z

namespace Z::PropsCache {

// The property cache's daily clean on the task executor: 24 hours after it is added and then
// every 24 hours. It finds the cache through the object manager it holds a reference to, so a
// run after the cache left finds nothing and does nothing. Made by the cache, not registered.
class Task final : public Object<Task, TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "Z.KVSQLite.Task";
  static constexpr uint32_t kDayMs = 86400000;

  Task(IObjectManager* manager, uint32_t priority);
  ~Task() override;

  uint32_t Run() override;
  // A running clean only queues statements; it is let finish.
  uint32_t Cancel() override { return 0; }
  bool IsLongRunning() override { return false; }
  uint32_t GetPriority() override { return priority_; }
  uint32_t GetDueTime() override { return kDayMs; }
  uint32_t GetPeriod() override { return kDayMs; }
  uint32_t GetWindowLength() override { return 0; }

 private:
  IObjectManager* manager_;
  uint32_t priority_;
};

}  // namespace Z::PropsCache
