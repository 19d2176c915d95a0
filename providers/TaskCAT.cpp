/*
 * Runs two stored callables for the task executor, one for the work and one to stop it, and only
 * logs when Setup has not supplied them.
 */
#include "providers/TaskCAT.h"

#include <utility>

#include "cx/Logger.h"

namespace Z::PropsProvider {

// Nothing here is locked, so call this before the executor can reach the task.
void TaskCAT::Setup(uint32_t priority, uint32_t dueTime, RunOperation run, StopOperation stop) {
  priority_ = priority;
  dueTime_ = dueTime;
  run_ = std::move(run);
  stop_ = std::move(stop);
  CX_LOG(CX::Log::kDebug, kClassId, "Setup priority({1}) duetime({2})", priority, dueTime);
}

uint32_t TaskCAT::Run() {
  CX_LOG(CX::Log::kDebug, kClassId, "Run");
  if (!run_) {
    CX_LOG(CX::Log::kDebug, kClassId, "Run aborted - task not configured correctly");
    return 0;
  }
  if (const uint32_t status = run_(); status != 0) {
    CX_LOG(CX::Log::kError, kClassId, "Run error({1})", status);
  } else {
    CX_LOG(CX::Log::kDebug, kClassId, "Run successful");
  }
  // A failed run shows in the log only; the executor sees 0.
  return 0;
}

uint32_t TaskCAT::Cancel() {
  CX_LOG(CX::Log::kDebug, kClassId, "Stop");
  if (!stop_) {
    CX_LOG(CX::Log::kDebug, kClassId, "Stop aborted - task not configured correctly");
    return 0;
  }
  stop_();
  return 0;
}

}  // namespace Z::PropsProvider
