/*
 * Reports a processor count from an atomic override when that is nonzero, otherwise from sysconf,
 * with 1 in place of an error or zero result.
 */
#include "platform/emu/ProcessorCount.h"

#include <unistd.h>

#include <atomic>

namespace Platform::Emu {
namespace {

constinit std::atomic<uint32_t> gOverride{0};

}  // namespace

uint32_t ActiveProcessors() {
  if (const uint32_t count = gOverride.load(std::memory_order_relaxed)) return count;
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

void OverrideActiveProcessors(uint32_t count) { gOverride.store(count, std::memory_order_relaxed); }

}  // namespace Platform::Emu
