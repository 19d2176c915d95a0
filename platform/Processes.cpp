/*
 * Serves process handles and times out of Linux's own accounting. OpenProcess puts an object
 * holding just the process id into the shared handle table; GetProcessTimes looks it up again and
 * branches on that id. Both ask CallFaults first, so an error from there ends the call before its
 * arguments are checked.
 */
#include "platform/Processes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/emu/BootTime.h"
#include "platform/emu/HandleTable.h"

namespace Platform {
namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;

// Filed under the general kind Other, so the dynamic cast in GetProcessTimes is what tells a
// process handle from another object of that kind.
class ProcessObject : public Emu::KernelObject {
 public:
  explicit ProcessObject(uint32_t pid) : KernelObject(Emu::ObjectKind::Other), pid(pid) {}
  const uint32_t pid;
};

// On true the last error is already set and the caller just returns; on false it is left alone.
bool Fails(const char* call) {
  const uint32_t error = CallFaults::Check(call);
  if (error == 0) return false;
  SetLastError(error);
  return true;
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Clock ticks from boot to this process's start: field 22 of /proc/self/stat, counted after
// the command name, which may itself hold blanks and parentheses.
uint64_t OwnStartTicks() {
  char text[1024] = {};
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return 0;
  const size_t got = std::fread(text, 1, sizeof(text) - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // The last parenthesis ends the name, since only a state letter and numbers follow it.
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return 0;
  unsigned long long ticks = 0;
  // Fields 3 to 21 are skipped.
  if (std::sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    // Suppressed conversions are not counted, so 1 means field 22 was read.
    return 0;
  }
  return ticks;
}

uint64_t Units(const timeval& time) {
  // 1 s and 500000 microseconds give 10000000 + 5000000 = 15000000 units.
  return static_cast<uint64_t>(time.tv_sec) * kUnitsPerSecond + static_cast<uint64_t>(time.tv_usec) * 10;
}

}  // namespace

HANDLE OpenProcess(uint32_t desiredAccess, bool inheritHandle, uint32_t processId) {
  if (Fails("OpenProcess")) return nullptr;
  if (desiredAccess == 0 || inheritHandle ||
      (processId != kSystemProcessId && processId != GetCurrentProcessId())) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return Emu::HandleTable::Instance().Insert(std::make_shared<ProcessObject>(processId));
}

bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
  if (Fails("GetProcessTimes")) return false;
  const auto object =
      std::dynamic_pointer_cast<ProcessObject>(Emu::HandleTable::Instance().Lookup(process, Emu::ObjectKind::Other));
  if (!object) return Fail(kErrorInvalidHandle);
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) {
    return Fail(kErrorInvalidParameter);
  }
  const uint64_t boot = Emu::BootFileTime();
  *exitTime = MakeFileTime(0);
  if (object->pid == kSystemProcessId) {
    *creationTime = MakeFileTime(boot);
    *kernelTime = MakeFileTime(0);
    *userTime = MakeFileTime(0);
    return true;
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give
  // 25000000 units, or 2.5 s. Without a tick rate or start ticks the creation time falls back to
  // boot.
  const uint64_t sinceBoot = ticksPerSecond > 0 ? OwnStartTicks() * kUnitsPerSecond / static_cast<uint64_t>(ticksPerSecond) : 0;
  *creationTime = MakeFileTime(boot + sinceBoot);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  *kernelTime = MakeFileTime(Units(usage.ru_stime));
  *userTime = MakeFileTime(Units(usage.ru_utime));
  return true;
}

}  // namespace Platform
