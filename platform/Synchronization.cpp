#include "platform/Synchronization.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/Threads.h"
#include "platform/emu/EventObject.h"
#include "platform/emu/ThreadObject.h"

namespace Platform {
namespace {

static_assert(sizeof(pthread_rwlock_t) <= sizeof(SRWLOCK::opaque));
static_assert(alignof(pthread_rwlock_t) <= alignof(SRWLOCK));

pthread_rwlock_t* Native(SRWLOCK* lock) { return reinterpret_cast<pthread_rwlock_t*>(lock->opaque); }

// Adapters that let a condition variable give up and retake an SRW lock in either mode.
class SrwExclusive {
 public:
  explicit SrwExclusive(SRWLOCK* lock) : lock_(lock) {}
  void lock() { AcquireSRWLockExclusive(lock_); }
  void unlock() { ReleaseSRWLockExclusive(lock_); }

 private:
  SRWLOCK* lock_;
};

class SrwShared {
 public:
  explicit SrwShared(SRWLOCK* lock) : lock_(lock) {}
  void lock() { AcquireSRWLockShared(lock_); }
  void unlock() { ReleaseSRWLockShared(lock_); }

 private:
  SRWLOCK* lock_;
};

template <typename Mode>
bool SleepOn(CONDITION_VARIABLE* variable, Mode mode, uint32_t milliseconds) {
  if (milliseconds == kInfinite) {
    variable->impl.wait(mode);
    return true;
  }
  if (variable->impl.wait_for(mode, std::chrono::milliseconds(milliseconds)) ==
      std::cv_status::timeout) {
    SetLastError(kErrorTimeout);
    return false;
  }
  return true;
}

// The object behind a waitable handle, or null with 6.
std::shared_ptr<Emu::WaitableObject> LookupWaitable(HANDLE handle) {
  auto object = Emu::HandleTable::Instance().Lookup(handle);
  if (object && (object->Kind() == Emu::ObjectKind::Event || object->Kind() == Emu::ObjectKind::Thread)) {
    return std::static_pointer_cast<Emu::WaitableObject>(object);
  }
  SetLastError(kErrorInvalidHandle);
  return nullptr;
}

std::shared_ptr<Emu::EventObject> LookupEvent(HANDLE event) {
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::EventObject>(event, Emu::ObjectKind::Event);
  if (!object) SetLastError(kErrorInvalidHandle);
  return object;
}

constexpr uint32_t kSectionFree = 0;
constexpr uint32_t kSectionOwned = 1;
constexpr uint32_t kSectionContended = 2;

uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while the word still holds the expected value; wake-ups may be spurious.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool TryTake(CRITICAL_SECTION* section) {
  uint32_t expected = kSectionFree;
  return section->state.compare_exchange_strong(expected, kSectionOwned, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

// The section is owned by another thread. Spinning only pays off on more than one processor,
// where the owner may leave meanwhile; after the spins the thread marks the section contended,
// so that the owner's leave wakes it, and sleeps.
void EnterContended(CRITICAL_SECTION* section) {
  static const bool multiprocessor = std::thread::hardware_concurrency() > 1;
  if (multiprocessor) {
    for (uint32_t i = 0; i < section->spinCount; ++i) {
      YieldProcessor();
      if (section->state.load(std::memory_order_relaxed) == kSectionFree && TryTake(section)) return;
    }
  }
  // Taken this way the section stays marked contended, which costs at most one needless wake.
  while (section->state.exchange(kSectionContended, std::memory_order_acquire) != kSectionFree) {
    FutexWait(&section->state, kSectionContended);
  }
}

}  // namespace

// Writers first, so that readers arriving one after another cannot keep a writer out.
SRWLOCK::SRWLOCK() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(Native(this), &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

SRWLOCK::~SRWLOCK() { pthread_rwlock_destroy(Native(this)); }

// Construction has initialised the lock already.
void InitializeSRWLock(SRWLOCK*) {}
void AcquireSRWLockExclusive(SRWLOCK* lock) { pthread_rwlock_wrlock(Native(lock)); }
void ReleaseSRWLockExclusive(SRWLOCK* lock) { pthread_rwlock_unlock(Native(lock)); }
void AcquireSRWLockShared(SRWLOCK* lock) { pthread_rwlock_rdlock(Native(lock)); }
void ReleaseSRWLockShared(SRWLOCK* lock) { pthread_rwlock_unlock(Native(lock)); }
bool TryAcquireSRWLockExclusive(SRWLOCK* lock) { return pthread_rwlock_trywrlock(Native(lock)) == 0; }
bool TryAcquireSRWLockShared(SRWLOCK* lock) { return pthread_rwlock_tryrdlock(Native(lock)) == 0; }

// Construction has initialised the variable already.
void InitializeConditionVariable(CONDITION_VARIABLE*) {}

bool SleepConditionVariableSRW(CONDITION_VARIABLE* variable, SRWLOCK* lock, uint32_t milliseconds,
                               uint32_t flags) {
  if (flags & kConditionVariableLockModeShared) return SleepOn(variable, SrwShared(lock), milliseconds);
  return SleepOn(variable, SrwExclusive(lock), milliseconds);
}

void WakeConditionVariable(CONDITION_VARIABLE* variable) { variable->impl.notify_one(); }
void WakeAllConditionVariable(CONDITION_VARIABLE* variable) { variable->impl.notify_all(); }

void InitializeCriticalSection(CRITICAL_SECTION* section) { InitializeCriticalSectionAndSpinCount(section, 0); }

bool InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, uint32_t spinCount) {
  section->state.store(kSectionFree, std::memory_order_relaxed);
  section->owner.store(0, std::memory_order_relaxed);
  section->recursion = 0;
  section->spinCount = spinCount;
  return true;
}

// Free: one compare-exchange. Owned by the caller: a count, no atomic operation at all.
void EnterCriticalSection(CRITICAL_SECTION* section) {
  const uint32_t self = GetCurrentThreadId();
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->recursion;
    return;
  }
  if (!TryTake(section)) EnterContended(section);
  section->owner.store(self, std::memory_order_relaxed);
  section->recursion = 1;
}

bool TryEnterCriticalSection(CRITICAL_SECTION* section) {
  const uint32_t self = GetCurrentThreadId();
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->recursion;
    return true;
  }
  if (!TryTake(section)) return false;
  section->owner.store(self, std::memory_order_relaxed);
  section->recursion = 1;
  return true;
}

// The last leave frees the section with one exchange, and wakes a sleeper only if one may wait.
void LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (--section->recursion != 0) return;
  section->owner.store(0, std::memory_order_relaxed);
  if (section->state.exchange(kSectionFree, std::memory_order_release) == kSectionContended) {
    FutexWakeOne(&section->state);
  }
}

// Nothing to release: the section holds no resources of its own.
void DeleteCriticalSection(CRITICAL_SECTION*) {}

HANDLE CreateEventW(void* /*attributes*/, bool manualReset, bool initialState, const char16_t* name) {
  if (const uint32_t error = CallFaults::Check("CreateEventW")) {
    SetLastError(error);
    return nullptr;
  }
  if (name != nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return Emu::HandleTable::Instance().Insert(std::make_shared<Emu::EventObject>(manualReset, initialState));
}

bool SetEvent(HANDLE event) {
  auto object = LookupEvent(event);
  if (!object) return false;
  object->Set();
  return true;
}

bool ResetEvent(HANDLE event) {
  auto object = LookupEvent(event);
  if (!object) return false;
  object->Reset();
  return true;
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  return WaitForMultipleObjects(1, &handle, false, milliseconds);
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll,
                                uint32_t milliseconds) {
  if (count == 0 || count > kMaximumWaitObjects || handles == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  std::vector<std::shared_ptr<Emu::WaitableObject>> held;
  std::vector<Emu::WaitableObject*> objects;
  held.reserve(count);
  objects.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto object = LookupWaitable(handles[i]);
    if (!object) return kWaitFailed;
    if (waitAll && std::find(objects.begin(), objects.end(), object.get()) != objects.end()) {
      SetLastError(kErrorInvalidParameter);
      return kWaitFailed;
    }
    objects.push_back(object.get());
    held.push_back(std::move(object));
  }
  const uint32_t result = Emu::Dispatcher::Instance().Wait(objects, waitAll, milliseconds);
  if (result == kWaitTimeout) return result;
  // Threads seen to end are joined, so nothing of them runs once the wait returns.
  for (uint32_t i = 0; i < count; ++i) {
    if (!waitAll && i != result - kWaitObject0) continue;
    if (held[i]->Kind() == Emu::ObjectKind::Thread) {
      std::static_pointer_cast<Emu::ThreadObject>(held[i])->Reap();
    }
  }
  return result;
}

void Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace Platform
