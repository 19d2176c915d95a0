/*
 * Yields one process-wide boot time: a nonzero override held in an atomic wins, otherwise the
 * kernel's figure, parsed on first use and kept.
 */
#include "platform/emu/BootTime.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Platform::Emu {
namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600;

std::atomic<uint64_t> gSetByTest{0};

// Read once: the kernel's boot time does not move while the process runs.
uint64_t KernelBootFileTime() {
  static const uint64_t value = [] {
    unsigned long long seconds = 0;
    if (FILE* stat = std::fopen("/proc/stat", "r")) {
      char line[256];
      while (std::fgets(line, sizeof(line), stat) != nullptr) {
        if (std::sscanf(line, "btime %llu", &seconds) == 1) break;
      }
      std::fclose(stat);
    }
    // Without a readable btime line, seconds stays 0 and the result is the start of 1970,
    // 11644473600 * 10000000 = 116444736000000000.
    return (seconds + kSecondsFrom1601To1970) * kUnitsPerSecond;
  }();
  return value;
}

}  // namespace

uint64_t BootFileTime() {
  const uint64_t set = gSetByTest.load(std::memory_order_relaxed);
  return set != 0 ? set : KernelBootFileTime();
}

void SetBootFileTime(uint64_t value) { gSetByTest.store(value, std::memory_order_relaxed); }

}  // namespace Platform::Emu
