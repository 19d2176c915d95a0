/*
 * Blocks a thread until one or all of several objects are signalled, or until time runs out. Wait
 * counts itself as a watcher of its objects, tests them under the one lock, then sleeps on its own
 * condition variable, listed with each object. NotifyLocked wakes the listed threads, and each
 * tests again, since another may have consumed the signal first.
 */
#include "platform/emu/Waitable.h"

#include <algorithm>
#include <chrono>

#include "platform/Processor.h"
#include "platform/Synchronization.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {

// Made on first use and never destroyed: waits may still run while statics are torn down.
Dispatcher& Dispatcher::Instance() {
  static Dispatcher* dispatcher = Immortal(new Dispatcher());
  return *dispatcher;
}

void Dispatcher::NotifyLocked(WaitableObject& object) {
  for (std::condition_variable* waiter : object.waiters_) waiter->notify_one();
}

size_t Dispatcher::WaiterCount(const WaitableObject& object) {
  std::lock_guard<std::mutex> lock(mutex_);
  return object.waiters_.size();
}

// Satisfies the wait when it can, consuming what the satisfied objects give up.
bool Dispatcher::TrySatisfyLocked(const std::vector<WaitableObject*>& objects, bool waitAll,
                                  uint32_t* index) {
  if (!waitAll) {
    // The lowest signalled index wins and only that object is consumed: with just the second of
    // two signalled, the result is kWaitObject0 + 1.
    for (size_t i = 0; i < objects.size(); ++i) {
      if (!objects[i]->IsSignalledLocked()) continue;
      objects[i]->AcquireLocked();
      *index = static_cast<uint32_t>(i);
      return true;
    }
    return false;
  }
  // All are tested before any is acquired, so a failed attempt consumes nothing.
  for (WaitableObject* object : objects) {
    if (!object->IsSignalledLocked()) return false;
  }
  for (WaitableObject* object : objects) object->AcquireLocked();
  *index = 0;
  return true;
}

uint32_t Dispatcher::Wait(const std::vector<WaitableObject*>& objects, bool waitAll,
                          uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::condition_variable wake;
  bool registered = false;
  uint32_t result = kWaitTimeout;

  std::unique_lock<std::mutex> lock(mutex_);
  // Once watched, an object changes only under the lock; a change begun alone is let finish.
  for (WaitableObject* object : objects) object->watchers_.fetch_add(1, std::memory_order_seq_cst);
  // ChangeAlone raises alone_ before reading watchers_, the reverse of the order here, so at least
  // one side sees the other.
  for (WaitableObject* object : objects) {
    while (object->alone_.load(std::memory_order_seq_cst) != 0) YieldProcessor();
  }
  for (;;) {
    uint32_t index = 0;
    if (TrySatisfyLocked(objects, waitAll, &index)) {
      result = kWaitObject0 + index;
      break;
    }
    if (milliseconds == 0) break;
    if (!registered) {
      for (WaitableObject* object : objects) object->waiters_.push_back(&wake);
      registered = true;
    }
    if (milliseconds == kInfinite) {
      wake.wait(lock);
    } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A signal may arrive between the timeout and retaking the lock, so one last test is made.
      if (TrySatisfyLocked(objects, waitAll, &index)) result = kWaitObject0 + index;
      break;
    }
  }
  // The lists point at a local variable, so its entries must go before the lock is released.
  if (registered) {
    for (WaitableObject* object : objects) {
      auto& list = object->waiters_;
      list.erase(std::find(list.begin(), list.end(), &wake));
    }
  }
  for (WaitableObject* object : objects) object->watchers_.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

}  // namespace Platform::Emu
