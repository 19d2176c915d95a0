#include "platform/HeapFaults.h"

#include <atomic>
#include <mutex>

#include "platform/emu/Immortal.h"

namespace Platform {
namespace {

struct FaultPlan {
  std::mutex mutex;
  uint64_t createSkip = 0;
  uint64_t createFailures = 0;
  uint64_t allocationSkip = 0;
  uint64_t allocationFailures = 0;
  HeapFaults::Predicate predicate;
  uint64_t injected = 0;
};

// Never destroyed: heaps are used by static destructors of other files.
FaultPlan& Plan() {
  static FaultPlan* plan = Emu::Immortal(new FaultPlan());
  return *plan;
}

// One step of a "skip, then fail count" plan; true when this call fails.
bool Step(uint64_t& skip, uint64_t& failures) {
  if (failures == 0) return false;
  if (skip != 0) {
    --skip;
    return false;
  }
  --failures;
  return true;
}

}  // namespace

void HeapFaults::FailCreateAt(uint64_t index, uint64_t count) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.createSkip = index;
  plan.createFailures = count;
  Rearm();
}

void HeapFaults::FailAllocations(uint64_t skip, uint64_t count) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.allocationSkip = skip;
  plan.allocationFailures = count;
  Rearm();
}

void HeapFaults::FailAllocationsWhen(Predicate predicate) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.predicate = std::move(predicate);
  Rearm();
}

void HeapFaults::Reset() {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.createSkip = plan.createFailures = 0;
  plan.allocationSkip = plan.allocationFailures = 0;
  plan.predicate = nullptr;
  plan.injected = 0;
  Rearm();
}

uint64_t HeapFaults::Injected() {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return plan.injected;
}

// Called with the plan's mutex held.
void HeapFaults::Rearm() {
  const FaultPlan& plan = Plan();
  armed_.store(plan.createFailures != 0 || plan.allocationFailures != 0 || plan.predicate != nullptr,
               std::memory_order_relaxed);
}

bool HeapFaults::CreateFails() {
  if (!armed_.load(std::memory_order_relaxed)) return false;
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  const bool fails = Step(plan.createSkip, plan.createFailures);
  plan.injected += fails ? 1 : 0;
  Rearm();
  return fails;
}

// The counted plan and the predicate are both consulted; either one failing the call is enough.
bool HeapFaults::AllocationFailsArmed(HANDLE heap, size_t bytes) {
  FaultPlan& plan = Plan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  bool fails = Step(plan.allocationSkip, plan.allocationFailures);
  if (plan.predicate && plan.predicate(heap, bytes)) fails = true;
  plan.injected += fails ? 1 : 0;
  Rearm();
  return fails;
}

}  // namespace Platform
