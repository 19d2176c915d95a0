/*
 * Carries out the Windows thread calls on Linux, turning table handles into thread objects and
 * kernel thread ids. CreateThread puts a started object into the handle table, and later calls
 * look it up there for its id or exit code. GetThreadTimes and SetThreadPriority go through
 * GetThreadId, which also accepts the calling thread's pseudo handle. Failures come back as false,
 * null or 0, with the reason left in the last error.
 */
#include "platform/Threads.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/BootTime.h"
#include "platform/emu/ProcessorCount.h"
#include "platform/emu/ThreadMode.h"
#include "platform/emu/ThreadObject.h"

namespace Platform {
namespace {

const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// The shared pointer keeps the object alive while the caller reads it, even if the handle is
// closed meanwhile. On null the last error is already set, so callers just return.
std::shared_ptr<Emu::ThreadObject> LookupThread(HANDLE thread) {
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::ThreadObject>(thread, Emu::ObjectKind::Thread);
  if (!object) SetLastError(kErrorInvalidHandle);
  return object;
}

// Clock ticks from boot to the thread's start: field 22 of its stat file, counted after the
// command name, which may itself hold blanks and parentheses. False when it cannot be read.
bool ThreadStartTicks(uint32_t threadId, uint64_t& ticks) {
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/stat";
  char text[1024] = {};
  FILE* stat = std::fopen(path.c_str(), "r");
  if (stat == nullptr) return false;
  const size_t got = std::fread(text, 1, sizeof(text) - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // The search runs from the end because the name may contain ")" itself. Scanning then starts at
  // field 3; the 19 skipped fields, 3 to 21, leave field 22 for the one stored value.
  const char* field = std::strrchr(text, ')');
  unsigned long long value = 0;
  if (field == nullptr ||
      std::sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &value) != 1) {
    return false;
  }
  ticks = value;
  return true;
}

}  // namespace

HANDLE CreateThread(void* /*attributes*/, size_t /*stackSize*/, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t creationFlags, uint32_t* threadId) {
  // Checked before the arguments, so a planned fault decides the result even when the arguments
  // are bad.
  if (const uint32_t error = CallFaults::Check("CreateThread")) {
    SetLastError(error);
    return nullptr;
  }
  if (start == nullptr || creationFlags != 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto object = Emu::ThreadObject::Start(start, parameter);
  if (!object) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // The id is read before the next line moves the object into the handle table and leaves this
  // pointer empty.
  if (threadId != nullptr) *threadId = object->Id();
  return Emu::HandleTable::Instance().Insert(std::move(object));
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode) {
  auto object = LookupThread(thread);
  if (!object) return false;
  if (exitCode == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *exitCode = object->ExitCode();
  return true;
}

uint32_t GetThreadId(HANDLE thread) {
  // The pseudo handle is compared before the table lookup, as it stands for whichever thread is
  // calling.
  if (thread == kCurrentThreadPseudoHandle) return GetCurrentThreadId();
  auto object = LookupThread(thread);
  return object ? object->Id() : 0;
}

// Cached: the id cannot change, and log lines and every lock ask for it. Constant-initialised,
// so that a read needs no guard; no thread has id 0.
uint32_t GetCurrentThreadId() {
  thread_local uint32_t id = 0;
  if (id == 0) [[unlikely]] id = static_cast<uint32_t>(gettid());
  return id;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

bool GetThreadTimes(HANDLE thread, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                    FILETIME* userTime) {
  if (const uint32_t error = CallFaults::Check("GetThreadTimes")) {
    SetLastError(error);
    return false;
  }
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const uint32_t id = GetThreadId(thread);
  uint64_t ticks = 0;
  // Id 0 means the lookup failed. A thread whose stat file can no longer be read gets the same
  // error, even if its handle is still open.
  if (id == 0 || !ThreadStartTicks(id, ticks)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  constexpr uint64_t kUnitsPerSecond = 10000000;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second give
  // 25,000,000 units, which is 2.5 s. The sum below adds this to the boot time to get an absolute
  // file time.
  const uint64_t sinceBoot = ticksPerSecond > 0 ? ticks * kUnitsPerSecond / static_cast<uint64_t>(ticksPerSecond) : 0;
  *creationTime = MakeFileTime(Emu::BootFileTime() + sinceBoot);
  *exitTime = MakeFileTime(0);
  *kernelTime = MakeFileTime(0);
  *userTime = MakeFileTime(0);
  return true;
}

bool SetThreadPriority(HANDLE thread, int32_t priority) {
  if (const uint32_t error = CallFaults::Check("SetThreadPriority")) {
    SetLastError(error);
    return false;
  }
  // Ids are compared, so a real handle to the calling thread works as well as the pseudo handle.
  // An invalid handle gives id 0, matches no thread and ends here with 87 in place of 6.
  if (GetThreadId(thread) != GetCurrentThreadId()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (priority == kThreadModeBackgroundBegin) {
    // The mode does not nest: a second begin without an end between them fails, and so does an end
    // without a begin.
    if (Emu::EnterBackgroundMode()) return true;
    SetLastError(kErrorThreadModeAlreadyBackground);
    return false;
  }
  if (priority == kThreadModeBackgroundEnd) {
    if (Emu::LeaveBackgroundMode()) return true;
    SetLastError(kErrorThreadModeNotBackground);
    return false;
  }
  SetLastError(kErrorInvalidParameter);
  return false;
}

void TestHooks::OverrideActiveProcessors(uint32_t count) { Emu::OverrideActiveProcessors(count); }

uint32_t GetActiveProcessorCount(uint16_t group) {
  if (group != 0 && group != kAllProcessorGroups) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return Emu::ActiveProcessors();
}

}  // namespace Platform
