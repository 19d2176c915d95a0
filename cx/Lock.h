#pragma once
#include "cx/Scope.h"
#include "platform/Synchronization.h"

namespace CX::Sys {

// An exclusive lock over a slim reader/writer lock. Not re-entrant: a thread that holds it must
// not enter it again.
class Lock {
 public:
  Lock() { Platform::InitializeSRWLock(&lock_); }
  virtual ~Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits until the lock is free and takes it.
  void Enter() { Platform::AcquireSRWLockExclusive(&lock_); }
  // Gives the lock up; only its holder calls this.
  void Leave() { Platform::ReleaseSRWLockExclusive(&lock_); }

 private:
  Platform::SRWLOCK lock_;
};

// The guard every holder of a foundation lock goes through.
using LockScope = CX::Scope<Lock, &Lock::Enter, &Lock::Leave>;

}  // namespace CX::Sys
