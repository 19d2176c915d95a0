/*
 * Enters a critical section on construction and leaves it on destruction, so an early return
 * releases it too.
 */
#pragma once
#include "platform/Synchronization.h"

namespace Z {

// Holds a recursive lock for a scope.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(Platform::CRITICAL_SECTION& section) : section_(section) {
    Platform::EnterCriticalSection(&section_);
  }
  ~CriticalSectionGuard() { Platform::LeaveCriticalSection(&section_); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  // A reference only: the section must outlive the guard.
  Platform::CRITICAL_SECTION& section_;
};

}  // namespace Z
