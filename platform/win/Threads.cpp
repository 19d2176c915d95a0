/*
 * Creates and queries threads and reports processor counts through the system, accepting a
 * narrower set of arguments than it does. Where CallFaults is consulted it comes before the
 * argument checks, so an injected error wins over an invalid argument. Output parameters of thread
 * creation and exit codes are written only on success.
 */
#include "platform/Threads.h"

#include <atomic>

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

namespace Platform {

HANDLE CreateThread(void* attributes, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t creationFlags, uint32_t* threadId) {
  if (const uint32_t error = CallFaults::Check("CreateThread")) {
    ::SetLastError(error);
    return nullptr;
  }
  // With no creation flags a thread cannot start suspended, so it may already be running before
  // this function returns.
  if (start == nullptr || creationFlags != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The system wants a DWORD pointer, a different type from uint32_t on Windows, hence the local.
  DWORD id = 0;
  HANDLE thread = ::CreateThread(static_cast<SECURITY_ATTRIBUTES*>(attributes), stackSize,
                                 reinterpret_cast<::LPTHREAD_START_ROUTINE>(start), parameter, 0, &id);
  // The new thread may run before this store, so it must not rely on *threadId; GetCurrentThreadId
  // gives it the same value.
  if (thread != nullptr && threadId != nullptr) *threadId = id;
  return thread;
}

bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode) {
  if (exitCode == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD code = 0;
  // A thread still running succeeds too, with code 259 (STILL_ACTIVE), so a thread that exits with
  // 259 looks alive.
  if (!::GetExitCodeThread(thread, &code)) return false;
  *exitCode = code;
  return true;
}

uint32_t GetThreadId(HANDLE thread) { return ::GetThreadId(thread); }

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

// This is a pseudo handle that means whichever thread uses it. It needs no closing, and must be
// duplicated before another thread can use it to refer to this one.
HANDLE GetCurrentThread() { return ::GetCurrentThread(); }

bool GetThreadTimes(HANDLE thread, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                    FILETIME* userTime) {
  if (const uint32_t error = CallFaults::Check("GetThreadTimes")) {
    ::SetLastError(error);
    return false;
  }
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr || userTime == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return ::GetThreadTimes(thread, reinterpret_cast<::FILETIME*>(creationTime), reinterpret_cast<::FILETIME*>(exitTime),
                          reinterpret_cast<::FILETIME*>(kernelTime), reinterpret_cast<::FILETIME*>(userTime)) != 0;
}

// Only the background modes, and only for the calling thread, as on the emulated system.
bool SetThreadPriority(HANDLE thread, int32_t priority) {
  if (const uint32_t error = CallFaults::Check("SetThreadPriority")) {
    ::SetLastError(error);
    return false;
  }
  // Ids are compared instead of handles, so both a real handle and the pseudo handle of the
  // calling thread pass. An unusable handle has id 0, which matches no thread.
  if (::GetThreadId(thread) != ::GetCurrentThreadId() ||
      (priority != kThreadModeBackgroundBegin && priority != kThreadModeBackgroundEnd)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::SetThreadPriority(thread, priority));
}

namespace {
// Zero means no override is in force.
constinit std::atomic<uint32_t> gProcessorOverride{0};
}  // namespace

void TestHooks::OverrideActiveProcessors(uint32_t count) {
  gProcessorOverride.store(count, std::memory_order_relaxed);
}

uint32_t GetActiveProcessorCount(uint16_t group) {
  if (group != 0 && group != kAllProcessorGroups) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Read after the group check, so an invalid group fails even under an override. With an override
  // of 4, group 0 and kAllProcessorGroups both give 4.
  if (const uint32_t count = gProcessorOverride.load(std::memory_order_relaxed)) return count;
  return ::GetActiveProcessorCount(group);
}

}  // namespace Platform
