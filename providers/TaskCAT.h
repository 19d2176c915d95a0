#pragma once
#include <cstdint>
#include <functional>

#include "sdk/ITask.h"
#include "sdk/Object.h"

namespace Z::PropsProvider {

// The catalog update on the task executor, so that the SDK's start does not wait for it: one
// run after the due time. Its stop only asks the running update to end (an atomic flag the
// update polls between catalogs). Made by the certificate provider, not registered.
class TaskCAT final : public Object<TaskCAT, TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "Z.PropsProvider.Certificate.TaskCAT";
  using RunOperation = std::function<uint32_t()>;
  using StopOperation = std::function<void()>;

  TaskCAT() = default;

  void Setup(uint32_t priority, uint32_t dueTime, RunOperation run, StopOperation stop);

  uint32_t Run() override;
  uint32_t Cancel() override;
  bool IsLongRunning() override { return true; }
  uint32_t GetPriority() override { return priority_; }
  uint32_t GetDueTime() override { return dueTime_; }
  uint32_t GetPeriod() override { return 0; }
  uint32_t GetWindowLength() override { return 0; }

 private:
  uint32_t priority_ = 0;
  uint32_t dueTime_ = 0;
  RunOperation run_;
  StopOperation stop_;
};

}  // namespace Z::PropsProvider
