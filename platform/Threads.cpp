#include "platform/Threads.h"

#include <unistd.h>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/ProcessorCount.h"
#include "platform/emu/ThreadMode.h"
#include "platform/emu/ThreadObject.h"

namespace Platform {
namespace {

const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

std::shared_ptr<Emu::ThreadObject> LookupThread(HANDLE thread) {
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::ThreadObject>(thread, Emu::ObjectKind::Thread);
  if (!object) SetLastError(kErrorInvalidHandle);
  return object;
}

}  // namespace

HANDLE CreateThread(void* /*attributes*/, size_t /*stackSize*/, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t creationFlags, uint32_t* threadId) {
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

bool SetThreadPriority(HANDLE thread, int32_t priority) {
  if (const uint32_t error = CallFaults::Check("SetThreadPriority")) {
    SetLastError(error);
    return false;
  }
  if (GetThreadId(thread) != GetCurrentThreadId()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (priority == kThreadModeBackgroundBegin) {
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

uint32_t GetActiveProcessorCount(uint16_t group) {
  if (group != 0 && group != kAllProcessorGroups) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return Emu::ActiveProcessors();
}

}  // namespace Platform
