#pragma once
#include <cstdint>

#include "cx/Result.h"
#include "platform/ThreadPool.h"

namespace CX::Sys {

// A private system thread pool whose work items all join one cleanup group, so that Close can
// wait for every one of them. Driven by its owner from one thread at a time.
class ThreadPool {
 public:
  // Runs on a pool thread; it owns the argument it was given.
  using WorkFunction = void (*)(Platform::PTP_CALLBACK_INSTANCE instance, void* argument);

  ThreadPool() = default;
  ~ThreadPool() { Close(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Creates the pool with its thread limits and its cleanup group. 17 when already created;
  // 23 when a system call fails (whatever was made is released again).
  Result Create(uint32_t minimumThreads, uint32_t maximumThreads);
  // Queues one run of the function with its argument. 17 without a pool; 22 when the item's
  // record cannot be allocated; 23 when the system refuses the work item.
  Result Submit(WorkFunction function, void* argument);
  // Waits for every submitted item, queued or running, then releases the pool; always 0.
  Result Close();

 private:
  static void Callback(Platform::PTP_CALLBACK_INSTANCE instance, void* context, Platform::PTP_WORK work);

  Platform::PTP_POOL pool_ = nullptr;
  Platform::PTP_CLEANUP_GROUP cleanupGroup_ = nullptr;
  Platform::TP_CALLBACK_ENVIRON environment_{};
};

}  // namespace CX::Sys
