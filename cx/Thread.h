#pragma once
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "cx/ProcessHeap.h"
#include "cx/Result.h"
#include "platform/Handle.h"

namespace CX::Sys {

// A system thread that runs one callable once. The owner drives it from one thread: Start, then
// Wait before the object goes away (the destructor neither waits nor closes the handle).
class Thread {
 public:
  Thread() = default;
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Copies the callable to the heap and runs the copy on a new thread. 28 while a thread is
  // held, 22 when the copy cannot be made, 13 when the system refuses the thread, 16 for an
  // empty callable.
  template <typename F>
  Result Start(F&& callable);
  // Waits for the thread to end, then closes and forgets its handle so that Start may follow.
  // 18 when no thread is held; 23 when the wait fails (the handle is kept).
  Result Wait();

  Platform::HANDLE GetHandle() const { return handle_; }
  uint32_t GetId() const { return id_; }

 private:
  // The heap copy of a callable; the thread procedure runs it and then frees it.
  struct Runnable {
    virtual ~Runnable() = default;
    virtual void Run() = 0;
  };
  template <typename C>
  struct Holder final : Runnable {
    explicit Holder(C&& c) : callable(std::move(c)) {}
    explicit Holder(const C& c) : callable(c) {}
    void Run() override { callable(); }
    C callable;
  };

  template <typename C>
  static bool IsEmpty(const C& callable);
  // Starts the system thread on a heap copy; frees the copy when that fails.
  Result Launch(Runnable* runnable);
  static uint32_t Procedure(void* parameter);

  Platform::HANDLE handle_ = nullptr;
  uint32_t id_ = 0;
};

template <typename C>
bool Thread::IsEmpty(const C& callable) {
  if constexpr (std::is_pointer_v<C> || std::is_member_pointer_v<C>) {
    return callable == nullptr;
  } else if constexpr (std::is_same_v<C, std::function<void()>>) {
    return !callable;
  } else {
    (void)callable;
    return false;
  }
}

template <typename F>
Result Thread::Start(F&& callable) {
  using C = std::decay_t<F>;
  if (handle_ != nullptr) return Result::Text(28, "Thread already started");
  if (IsEmpty<C>(callable)) return Result::Code(16);
  void* block = ProcessHeap::Alloc(sizeof(Holder<C>));
  if (block == nullptr) return Result::Text(22, "Memory allocation error");
  Runnable* runnable = nullptr;
  try {
    runnable = new (block) Holder<C>(std::forward<F>(callable));
  } catch (...) {
    ProcessHeap::Free(block);
    return Result::Text(22, "Memory allocation error");
  }
  return Launch(runnable);
}

}  // namespace CX::Sys
