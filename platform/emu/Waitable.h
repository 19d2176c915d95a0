#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/emu/HandleTable.h"

namespace Platform::Emu {

class Dispatcher;

// A kernel object that a thread can wait on (events, threads). Its signal state is guarded by
// the dispatcher's one lock, so that a wait for several objects sees and consumes them at once.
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
};

// The emulated kernel's wait machinery: one lock for every signal state, and one condition
// variable per waiting thread, registered with each object it waits on.
class Dispatcher {
 public:
  static Dispatcher& Instance();

  std::mutex& Mutex() { return mutex_; }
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
