#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Handle.h"

// Locks, condition variables, events and waits in the shape of the Windows calls.
namespace Platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kMaximumWaitObjects = 64;
inline constexpr uint32_t kConditionVariableLockModeShared = 1;

// Slim reader/writer lock: exclusive or shared, not recursive. Waiting writers hold back new
// readers, so a stream of readers cannot starve a writer. Ready once constructed.
struct SRWLOCK {
  SRWLOCK();
  ~SRWLOCK();
  SRWLOCK(const SRWLOCK&) = delete;
  SRWLOCK& operator=(const SRWLOCK&) = delete;

  alignas(8) unsigned char opaque[56];
};

void InitializeSRWLock(SRWLOCK* lock);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);
void AcquireSRWLockShared(SRWLOCK* lock);
void ReleaseSRWLockShared(SRWLOCK* lock);
bool TryAcquireSRWLockExclusive(SRWLOCK* lock);
bool TryAcquireSRWLockShared(SRWLOCK* lock);

// Condition variable that sleeps on an SRW lock. Ready once constructed.
struct CONDITION_VARIABLE {
#if defined(_WIN32)
  void* opaque = nullptr;  // the system's own, which starts zeroed
#else
  std::condition_variable_any impl;
#endif
};

void InitializeConditionVariable(CONDITION_VARIABLE* variable);
// Releases the lock (shared mode with kConditionVariableLockModeShared), sleeps until woken or
// the time-out passes, and takes the lock again. False with kErrorTimeout on a time-out.
// Wake-ups may be spurious, as on Windows.
bool SleepConditionVariableSRW(CONDITION_VARIABLE* variable, SRWLOCK* lock, uint32_t milliseconds,
                               uint32_t flags);
void WakeConditionVariable(CONDITION_VARIABLE* variable);
void WakeAllConditionVariable(CONDITION_VARIABLE* variable);

// Recursive lock; the owner may enter it again and leaves it as often as it entered. Free, it
// is taken and left with one atomic operation each; a thread that finds it owned spins, then
// sleeps on the state word until the owner leaves.
struct CRITICAL_SECTION {
#if defined(_WIN32)
  alignas(8) unsigned char opaque[40]{};  // the system's own, set up by the initialise calls
#else
  std::atomic<uint32_t> state{0};  // 0 free, 1 owned, 2 owned and somebody may sleep on it
  std::atomic<uint32_t> owner{0};  // thread id of the owner, 0 when free
  uint32_t recursion = 0;          // the owner's entries, touched by the owner only
  uint32_t spinCount = 0;
#endif
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
// The spin count is how often an enter tries again before it blocks.
bool InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, uint32_t spinCount);
void EnterCriticalSection(CRITICAL_SECTION* section);
bool TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// An unnamed event (attributes and name must be null), a handle-table object. Null on failure.
// CallFaults: "CreateEventW".
HANDLE CreateEventW(void* attributes, bool manualReset, bool initialState, const char16_t* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// Waits on events and threads. kWaitObject0 (+ index for the first signalled handle when not
// waiting for all), kWaitTimeout, or kWaitFailed with the error (6 for a handle that is not an
// open event or thread, 87 for a bad count or a handle given twice to a wait for all).
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll,
                                uint32_t milliseconds);

// Sleep(0) gives up the rest of the time slice.
void Sleep(uint32_t milliseconds);

}  // namespace Platform
