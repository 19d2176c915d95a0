#pragma once
#include <cstdint>

#include "platform/Handle.h"

// The machine's and the process's memory figures in the records of the Windows calls.
namespace Platform {

// The machine's memory; the caller sets length to 64 before the call.
struct MEMORYSTATUSEX {
  uint32_t length;
  uint32_t memoryLoad;  // percent of physical memory in use
  uint64_t totalPhys;
  uint64_t availPhys;
  uint64_t totalPageFile;  // physical memory and swap together
  uint64_t availPageFile;
  uint64_t totalVirtual;  // the process's user address space
  uint64_t availVirtual;
  uint64_t availExtendedVirtual;  // always 0
};
static_assert(sizeof(MEMORYSTATUSEX) == 64, "the memory status record has the Windows size");

// The process's memory; the first 72 bytes are the basic record, the last 8 the extension.
struct PROCESS_MEMORY_COUNTERS_EX {
  uint32_t size;
  uint32_t pageFaultCount;
  uint64_t peakWorkingSetSize;
  uint64_t workingSetSize;
  uint64_t quotaPeakPagedPoolUsage;  // no pools here: 0
  uint64_t quotaPagedPoolUsage;
  uint64_t quotaPeakNonPagedPoolUsage;
  uint64_t quotaNonPagedPoolUsage;
  uint64_t pagefileUsage;  // private data and stack
  uint64_t peakPagefileUsage;
  uint64_t privateUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80, "the extended counters have the Windows size");
inline constexpr uint32_t kProcessMemoryCountersSize = 72;

// The current process, as GetCurrentProcess names it.
inline const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// False with 87 unless status->length is 64.
bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
// Fills size bytes of the record (72 or more; 80 includes privateUsage) for the current process.
// False with 122 for a smaller size, 87 for a null record, 6 for another process.
bool K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters, uint32_t size);

}  // namespace Platform
