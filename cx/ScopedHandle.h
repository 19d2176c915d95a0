#pragma once
#include "platform/Handle.h"

namespace CX::Sys {

// Closes a handle when it goes; the invalid-handle value of CreateFileW counts as none.
class ScopedHandle {
 public:
  explicit ScopedHandle(Platform::HANDLE handle)
      : handle_(handle == Platform::kInvalidHandleValue ? nullptr : handle) {}
  ~ScopedHandle() {
    if (handle_) Platform::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Platform::HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  Platform::HANDLE handle_;
};

}  // namespace CX::Sys
