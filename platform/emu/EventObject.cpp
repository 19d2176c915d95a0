#include "platform/emu/EventObject.h"

namespace Platform::Emu {

// A request's event changes twice a message; nobody waits on it then, so the lock is skipped.
void EventObject::Set() {
  if (Dispatcher::ChangeAlone(*this, [this] { signalled_.store(true, std::memory_order_relaxed); })) return;
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::lock_guard<std::mutex> lock(dispatcher.Mutex());
  signalled_.store(true, std::memory_order_relaxed);
  dispatcher.NotifyLocked(*this);
}

void EventObject::Reset() {
  if (Dispatcher::ChangeAlone(*this, [this] { signalled_.store(false, std::memory_order_relaxed); })) return;
  std::lock_guard<std::mutex> lock(Dispatcher::Instance().Mutex());
  signalled_.store(false, std::memory_order_relaxed);
}

void EventObject::AcquireLocked() {
  if (!manualReset_) signalled_.store(false, std::memory_order_relaxed);
}

}  // namespace Platform::Emu
