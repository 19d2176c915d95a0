#include "platform/MemoryStatus.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/LastError.h"

namespace Platform {
namespace {

// The user address space of x86-64 and AArch64 with 48-bit addresses.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// Pages of /proc/self/statm: total, resident, and data plus stack.
struct Statm {
  uint64_t size = 0;
  uint64_t resident = 0;
  uint64_t data = 0;
};

bool ReadStatm(Statm* out) {
  FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return false;
  unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  const int read =
      std::fscanf(file, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data);
  std::fclose(file);
  if (read != 6) return false;
  *out = Statm{size, resident, data};
  return true;
}

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// A limit on the address space counts as its size, as a job limit would on Windows.
uint64_t AddressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return std::min<uint64_t>(limit.rlim_cur, kUserAddressSpace);
  }
  return kUserAddressSpace;
}

}  // namespace

bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->length != sizeof(MEMORYSTATUSEX)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const uint64_t total = info.totalram * unit;
  const uint64_t avail = (info.freeram + info.bufferram) * unit;
  Statm statm;
  const uint64_t used = ReadStatm(&statm) ? statm.size * PageSize() : 0;
  const uint64_t space = AddressSpace();
  status->memoryLoad = total == 0 ? 0 : static_cast<uint32_t>((total - std::min(avail, total)) * 100 / total);
  status->totalPhys = total;
  status->availPhys = std::min(avail, total);
  status->totalPageFile = total + info.totalswap * unit;
  status->availPageFile = status->availPhys + info.freeswap * unit;
  status->totalVirtual = space;
  status->availVirtual = space - std::min(used, space);
  status->availExtendedVirtual = 0;
  return true;
}

bool K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters, uint32_t size) {
  if (counters == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (size < kProcessMemoryCountersSize) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (process != kCurrentProcess) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Statm statm;
  if (!ReadStatm(&statm)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const uint64_t page = PageSize();
  PROCESS_MEMORY_COUNTERS_EX filled{};
  filled.size = size >= sizeof(filled) ? sizeof(filled) : kProcessMemoryCountersSize;
  filled.pageFaultCount = static_cast<uint32_t>(usage.ru_minflt + usage.ru_majflt);
  filled.workingSetSize = statm.resident * page;
  filled.peakWorkingSetSize = std::max<uint64_t>(static_cast<uint64_t>(usage.ru_maxrss) * 1024,
                                                 filled.workingSetSize);
  filled.pagefileUsage = statm.data * page;
  filled.peakPagefileUsage = filled.pagefileUsage;  // Linux keeps no peak of it
  filled.privateUsage = filled.pagefileUsage;
  std::memcpy(counters, &filled, filled.size);
  return true;
}

}  // namespace Platform
