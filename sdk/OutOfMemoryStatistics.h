#pragma once
// What the private heaps' out-of-memory callback keeps about failures (sdk/ZMem.h).
#include <atomic>
#include <cstdint>

#include "platform/MemoryStatus.h"
#include "sdk/SpinFlag.h"

namespace Z::ZMem {

// Process-wide failure statistics, written only by OnOutOfMemory. The snapshots are copied
// under their own spin flags so that two failing threads never mix them; nothing reads them
// back but a debugger.
struct OutOfMemoryStatistics {
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> failedBytes{0};
  std::atomic<uint64_t> lastHeap{0};
  std::atomic<uint32_t> lastThread{0};
  SpinFlag memoryStatusFlag;
  Platform::MEMORYSTATUSEX memoryStatus{};
  SpinFlag processMemoryFlag;
  Platform::PROCESS_MEMORY_COUNTERS_EX processMemory{};
};
const OutOfMemoryStatistics& Statistics();

}  // namespace Z::ZMem
