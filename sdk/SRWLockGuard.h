#pragma once
#include "platform/Synchronization.h"

namespace Z {

// Holds a slim reader/writer lock exclusively for a scope.
class SRWExclusiveGuard {
 public:
  explicit SRWExclusiveGuard(Platform::SRWLOCK& lock) : lock_(lock) {
    Platform::AcquireSRWLockExclusive(&lock_);
  }
  ~SRWExclusiveGuard() { Platform::ReleaseSRWLockExclusive(&lock_); }
  SRWExclusiveGuard(const SRWExclusiveGuard&) = delete;
  SRWExclusiveGuard& operator=(const SRWExclusiveGuard&) = delete;

 private:
  Platform::SRWLOCK& lock_;
};

// Holds a slim reader/writer lock shared for a scope.
class SRWSharedGuard {
 public:
  explicit SRWSharedGuard(Platform::SRWLOCK& lock) : lock_(lock) {
    Platform::AcquireSRWLockShared(&lock_);
  }
  ~SRWSharedGuard() { Platform::ReleaseSRWLockShared(&lock_); }
  SRWSharedGuard(const SRWSharedGuard&) = delete;
  SRWSharedGuard& operator=(const SRWSharedGuard&) = delete;

 private:
  Platform::SRWLOCK& lock_;
};

}  // namespace Z
