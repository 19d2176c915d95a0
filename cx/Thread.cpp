/*
 * Runs a heap copy of a callable on a system thread and sees that it is freed: the new thread does
 * so after the run, or Launch does when no thread was created. A held handle marks the object as
 * started until a successful Wait clears it.
 */
#include "cx/Thread.h"

#include "platform/LastError.h"
#include "platform/Synchronization.h"
#include "platform/Threads.h"

namespace CX::Sys {

namespace {

// Destroys a heap copy made by Start and returns its block.
template <typename R>
void Discard(R* runnable) {
  runnable->~R();
  ProcessHeap::Free(runnable);
}

}  // namespace

Result Thread::Launch(Runnable* runnable) {
  uint32_t id = 0;
  Platform::HANDLE handle = Platform::CreateThread(nullptr, 0, &Thread::Procedure, runnable, 0, &id);
  if (handle == nullptr) {
    // Read before Discard, whose destructor and heap calls could replace the thread's last error.
    const uint32_t error = Platform::GetLastError();
    Discard(runnable);
    return Result::Formatted(13, "CreateThread failed with error {1}", error);
  }
  handle_ = handle;
  id_ = id;
  return Result::Ok();
}

uint32_t Thread::Procedure(void* parameter) {
  auto* runnable = static_cast<Runnable*>(parameter);
  runnable->Run();
  Discard(runnable);
  return 0;
}

Result Thread::Wait() {
  if (handle_ == nullptr) return Result::Text(18, "Thread not started");
  if (Platform::WaitForSingleObject(handle_, Platform::kInfinite) != Platform::kWaitObject0) {
    return Result::Formatted(23, "WaitForSingleObject failed with error {1}", Platform::GetLastError());
  }
  Platform::CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
  return Result::Ok();
}

}  // namespace CX::Sys
