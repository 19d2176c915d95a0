/*
 * Reports system memory and the current process's memory counters, checking arguments first and
 * letting the system fill the kit's structures in place.
 */
#include "platform/MemoryStatus.h"

#include "platform/win/Win32.h"

#include <psapi.h>

namespace Platform {

static_assert(sizeof(::MEMORYSTATUSEX) == sizeof(MEMORYSTATUSEX));
static_assert(sizeof(::PROCESS_MEMORY_COUNTERS_EX) == sizeof(PROCESS_MEMORY_COUNTERS_EX));

bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::GlobalMemoryStatusEx(reinterpret_cast<::MEMORYSTATUSEX*>(status)));
}

// Only the current process, as on the emulated system.
bool K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters, uint32_t size) {
  if (counters == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // GetProcessId gives 0 for a handle it cannot resolve, which never matches, so bad handles and
  // other processes both end in ERROR_INVALID_HANDLE.
  if (process != kCurrentProcess && ::GetProcessId(process) != ::GetCurrentProcessId()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (size < kProcessMemoryCountersSize) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // The shorter structure is the start of the extended one; size tells the system which of the two
  // to fill.
  auto* native = reinterpret_cast<::PROCESS_MEMORY_COUNTERS*>(counters);
  if (!::K32GetProcessMemoryInfo(process, native, size)) return false;
  counters->size = size;
  return true;
}

}  // namespace Platform
