#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/emu/HandleTable.h"

namespace Platform::Emu {

class Dispatcher;

// A kernel object that a thread can wait on (events, threads). Its signal state is guarded by
// the dispatcher's one lock, so that a wait for several objects sees and consumes them at once;
// while no thread waits on the object it may change without the lock (Dispatcher::ChangeAlone).
class WaitableObject : public KernelObject {
 public:
  using KernelObject::KernelObject;

 protected:
  friend class Dispatcher;
  // Both called with the dispatcher lock held.
  virtual bool IsSignalledLocked() const = 0;
  // What a satisfied wait takes away (an auto-reset event becomes non-signalled).
  virtual void AcquireLocked() {}

 private:
  std::vector<std::condition_variable*> waiters_;
  std::atomic<uint32_t> watchers_{0};  // threads inside a wait on it
  std::atomic<uint32_t> alone_{0};     // changes being made without the lock
};

// The emulated kernel's wait machinery: one lock for every signal state, and one condition
// variable per waiting thread, registered with each object it waits on.
class Dispatcher {
 public:
  static Dispatcher& Instance();

  std::mutex& Mutex() { return mutex_; }
  // Makes a change of the object's signal state without the lock when no thread waits on it
  // (there is no one to wake, nor a wait that must see its objects at one moment); false, and
  // nothing done, when one does: the caller then changes it under the lock.
  template <typename Change>
  static bool ChangeAlone(WaitableObject& object, Change change) {
    object.alone_.fetch_add(1, std::memory_order_seq_cst);
    const bool alone = object.watchers_.load(std::memory_order_seq_cst) == 0;
    if (alone) change();
    object.alone_.fetch_sub(1, std::memory_order_release);
    return alone;
  }
  // Wakes the threads waiting on the object; called with the lock held after it became signalled.
  void NotifyLocked(WaitableObject& object);
  // kWaitObject0 + index, or kWaitTimeout. The objects are distinct when waiting for all.
  uint32_t Wait(const std::vector<WaitableObject*>& objects, bool waitAll, uint32_t milliseconds);
  // How many threads wait on the object now; lets tests start a signal only once they wait.
  size_t WaiterCount(const WaitableObject& object);

 private:
  bool TrySatisfyLocked(const std::vector<WaitableObject*>& objects, bool waitAll,
                        uint32_t* index);

  std::mutex mutex_;
};

}  // namespace Platform::Emu
