/*
 * Forwards the kit's locks, condition variables, critical sections, events and waits to the Win32
 * calls of the same names. The kit's lock records are plain storage which the Native overloads
 * view as the system's types, so each object is worked on in place and must stay at its address
 * while in use. Arguments refused here set the thread's last error before the system is reached;
 * other failures leave the system's own error there.
 */
#include "platform/Synchronization.h"

#include <algorithm>

#include "platform/CallFaults.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

// The kit's storage may be larger than the system's lock, but never smaller, since the system
// writes straight into it.
static_assert(sizeof(::SRWLOCK) <= sizeof(SRWLOCK::opaque));
static_assert(sizeof(::CONDITION_VARIABLE) == sizeof(CONDITION_VARIABLE));
static_assert(sizeof(::CRITICAL_SECTION) == sizeof(CRITICAL_SECTION));

::SRWLOCK* Native(SRWLOCK* lock) { return reinterpret_cast<::SRWLOCK*>(lock->opaque); }
::CONDITION_VARIABLE* Native(CONDITION_VARIABLE* variable) {
  return reinterpret_cast<::CONDITION_VARIABLE*>(&variable->opaque);
}
::CRITICAL_SECTION* Native(CRITICAL_SECTION* section) {
  return reinterpret_cast<::CRITICAL_SECTION*>(section->opaque);
}

}  // namespace

// A constructed lock is ready for use. Initialising it again while it is held would lose track of
// its holders.
SRWLOCK::SRWLOCK() : opaque{} { ::InitializeSRWLock(Native(this)); }

// A system SRW lock holds nothing to release.
SRWLOCK::~SRWLOCK() = default;

void InitializeSRWLock(SRWLOCK* lock) { ::InitializeSRWLock(Native(lock)); }
void AcquireSRWLockExclusive(SRWLOCK* lock) { ::AcquireSRWLockExclusive(Native(lock)); }
void ReleaseSRWLockExclusive(SRWLOCK* lock) { ::ReleaseSRWLockExclusive(Native(lock)); }
void AcquireSRWLockShared(SRWLOCK* lock) { ::AcquireSRWLockShared(Native(lock)); }
void ReleaseSRWLockShared(SRWLOCK* lock) { ::ReleaseSRWLockShared(Native(lock)); }
// Returns at once instead of blocking. SRW locks are not recursive, so a thread that already holds
// this one gets false here, and would hang in AcquireSRWLockExclusive.
bool TryAcquireSRWLockExclusive(SRWLOCK* lock) { return ::TryAcquireSRWLockExclusive(Native(lock)) != 0; }
bool TryAcquireSRWLockShared(SRWLOCK* lock) { return ::TryAcquireSRWLockShared(Native(lock)) != 0; }

void InitializeConditionVariable(CONDITION_VARIABLE* variable) { ::InitializeConditionVariable(Native(variable)); }

bool SleepConditionVariableSRW(CONDITION_VARIABLE* variable, SRWLOCK* lock, uint32_t milliseconds,
                               uint32_t flags) {
  // The caller must hold the lock in the mode that flags names, zero meaning exclusive. It is
  // released for the sleep and taken again before returning, on a timeout too. Wakeups can be
  // spurious, so the awaited condition has to be tested in a loop.
  return Win::Ok(::SleepConditionVariableSRW(Native(variable), Native(lock), milliseconds, flags));
}

void WakeConditionVariable(CONDITION_VARIABLE* variable) { ::WakeConditionVariable(Native(variable)); }
void WakeAllConditionVariable(CONDITION_VARIABLE* variable) { ::WakeAllConditionVariable(Native(variable)); }

void InitializeCriticalSection(CRITICAL_SECTION* section) { ::InitializeCriticalSection(Native(section)); }

bool InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, uint32_t spinCount) {
  return Win::Ok(::InitializeCriticalSectionAndSpinCount(Native(section), spinCount));
}

// The owning thread may enter again, and must leave as many times as it entered.
void EnterCriticalSection(CRITICAL_SECTION* section) { ::EnterCriticalSection(Native(section)); }
bool TryEnterCriticalSection(CRITICAL_SECTION* section) {
  return Win::Ok(::TryEnterCriticalSection(Native(section)));
}
void LeaveCriticalSection(CRITICAL_SECTION* section) { ::LeaveCriticalSection(Native(section)); }
void DeleteCriticalSection(CRITICAL_SECTION* section) { ::DeleteCriticalSection(Native(section)); }

// Named events would be shared between processes, which the kit never asks for.
HANDLE CreateEventW(void* attributes, bool manualReset, bool initialState, const char16_t* name) {
  if (const uint32_t error = CallFaults::Check("CreateEventW")) {
    ::SetLastError(error);
    return nullptr;
  }
  // Only the pointer is tested, so even an empty name is refused.
  if (name != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::CreateEventW(static_cast<SECURITY_ATTRIBUTES*>(attributes), manualReset, initialState, nullptr);
}

bool SetEvent(HANDLE event) { return Win::Ok(::SetEvent(event)); }
bool ResetEvent(HANDLE event) { return Win::Ok(::ResetEvent(event)); }

// The result is the system's wait status, not a success flag: zero means signalled, so it must not
// be tested as a bool.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

// The arguments are checked first, so that a bad count or list fails as the kit expects
// instead of reaching the system with them.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t milliseconds) {
  if (count == 0 || count > kMaximumWaitObjects || handles == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  // Duplicates are looked for only when waiting for all. Each handle is searched for among those
  // before it: with {A, B, A}, the search at i = 2 stops at index 0 instead of reaching the end,
  // and the call fails.
  for (uint32_t i = 0; waitAll && i < count; ++i) {
    if (std::find(handles, handles + i, handles[i]) != handles + i) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return kWaitFailed;
    }
  }
  return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace Platform
