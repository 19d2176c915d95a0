/*
 * Keeps one countdown per file call behind a mutex and mirrors whether either can still fire into
 * the atomic flag, so a file call takes the lock only while something is armed.
 */
#include "platform/FileFaults.h"

#include <mutex>

#include "platform/emu/Immortal.h"

namespace Platform {
namespace {

struct CallPlan {
  uint64_t skip = 0;
  uint64_t failures = 0;
  uint32_t error = 0;
};

struct FaultPlan {
  std::mutex mutex;
  CallPlan calls[2];
  uint64_t injected = 0;

  bool Armed() const { return calls[0].failures != 0 || calls[1].failures != 0; }
};

// Never destroyed: files are written by static destructors of other files.
FaultPlan& Plan() {
  static FaultPlan* plan = Emu::Immortal(new FaultPlan());
  return *plan;
}

}  // namespace

void FileFaults::Fail(Call call, uint32_t error, uint64_t skip, uint64_t count) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  // Replaces that call's earlier plan rather than adding to it. Error 0 means success to the file
  // calls, so it is stored with no failures and disarms the call.
  plan.calls[call] = CallPlan{skip, error != 0 ? count : 0, error};
  armed_.store(plan.Armed(), std::memory_order_relaxed);
}

void FileFaults::Reset() {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  for (CallPlan& c : plan.calls) c = CallPlan{};
  plan.injected = 0;
  armed_.store(false, std::memory_order_relaxed);
}

uint64_t FileFaults::Injected() {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return plan.injected;
}

uint32_t FileFaults::FailsArmed(Call call) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  CallPlan& c = plan.calls[call];
  if (c.failures == 0) return 0;
  // Skips are spent before failures: skip 2 with count 1 lets two calls pass and fails the third.
  if (c.skip != 0) {
    --c.skip;
    return 0;
  }
  --c.failures;
  ++plan.injected;
  armed_.store(plan.Armed(), std::memory_order_relaxed);
  return c.error;
}

}  // namespace Platform
