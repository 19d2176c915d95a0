#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/Handle.h"

namespace Platform {

// Test hooks of the heap calls: make a chosen HeapCreate fail, or chosen allocations
// (HeapAlloc and HeapReAlloc, on any heap). Failures look like real ones: null with error 8.
// Disarmed, the allocation path pays one relaxed load.
class HeapFaults {
 public:
  using Predicate = std::function<bool(HANDLE heap, size_t bytes)>;

  // Counting from the next HeapCreate as 0, creation number `index` fails, and `count` - 1
  // after it.
  static void FailCreateAt(uint64_t index, uint64_t count = 1);
  // After `skip` more allocations succeed, the next `count` fail.
  static void FailAllocations(uint64_t skip, uint64_t count = 1);
  // Every allocation for which the predicate answers true fails, until Reset. The predicate
  // runs under the hooks' lock and must not call the heap functions.
  static void FailAllocationsWhen(Predicate predicate);
  // Disarms every hook and zeroes the counter below.
  static void Reset();
  // Creations and allocations that the hooks have failed since the last Reset.
  static uint64_t Injected();

  // Asked by the heap calls: true when this call is to fail. Armed tells whether any hook may
  // fire at all, so that the usual call asks nothing more.
  static bool Armed() { return armed_.load(std::memory_order_relaxed); }
  static bool CreateFails();
  static bool AllocationFails(HANDLE heap, size_t bytes) {
    return armed_.load(std::memory_order_relaxed) && AllocationFailsArmed(heap, bytes);
  }

 private:
  static bool AllocationFailsArmed(HANDLE heap, size_t bytes);
  // Follows the plan: set while any hook can still fire. Written under the plan's lock.
  static void Rearm();
  // Inline so that a disarmed allocation pays the load and no call.
  static inline constinit std::atomic<bool> armed_{false};
};

}  // namespace Platform
