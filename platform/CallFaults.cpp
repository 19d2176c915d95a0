/*
 * Keeps one failure plan for each call name and spends it as calls ask. Fail stores a plan and
 * raises armed_; Check in the header reads that flag and enters CheckArmed only when it is up. The
 * mutex guards the plans and the counter, while the flag is merely a hint: a thread that reads it
 * late finds no plan and goes ahead.
 */
#include "platform/CallFaults.h"

#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "platform/emu/Immortal.h"

namespace Platform {
namespace {

struct Plan {
  uint32_t error = 0;
  uint64_t skip = 0;
  uint64_t count = 0;
};

struct Plans {
  std::mutex mutex;
  std::map<std::string, Plan, std::less<>> byCall;
  uint64_t injected = 0;
};

// Never destroyed: threads of the emulated kernel may still make calls at exit.
Plans& AllPlans() {
  static Plans* plans = Emu::Immortal(new Plans());
  return *plans;
}

}  // namespace

void CallFaults::Fail(std::string_view call, uint32_t error, uint64_t skip, uint64_t count) {
  Plans& plans = AllPlans();
  std::lock_guard<std::mutex> lock(plans.mutex);
  // Assignment replaces a plan half used, its remaining skips and failures included.
  plans.byCall[std::string(call)] = Plan{error, skip, count};
  armed_.store(true, std::memory_order_relaxed);
}

void CallFaults::FailAlways(std::string_view call, uint32_t error) {
  Fail(call, error, 0, std::numeric_limits<uint64_t>::max());
}

void CallFaults::Reset() {
  Plans& plans = AllPlans();
  std::lock_guard<std::mutex> lock(plans.mutex);
  plans.byCall.clear();
  plans.injected = 0;
  armed_.store(false, std::memory_order_relaxed);
}

uint64_t CallFaults::Injected() {
  Plans& plans = AllPlans();
  std::lock_guard<std::mutex> lock(plans.mutex);
  return plans.injected;
}

uint32_t CallFaults::CheckArmed(std::string_view call) {
  Plans& plans = AllPlans();
  std::lock_guard<std::mutex> lock(plans.mutex);
  const auto it = plans.byCall.find(call);
  if (it == plans.byCall.end()) return 0;
  Plan& plan = it->second;
  if (plan.skip != 0) {
    --plan.skip;
    return 0;
  }
  // Copied out first, because the erase below destroys the plan that `plan` refers to.
  const uint32_t error = plan.error;
  // With skip 1 and count 2, the first call passes, the second and third fail, and the third
  // erases the plan.
  if (--plan.count == 0) plans.byCall.erase(it);
  ++plans.injected;
  // With no plan left, later calls go back to the single load.
  if (plans.byCall.empty()) armed_.store(false, std::memory_order_relaxed);
  return error;
}

}  // namespace Platform
