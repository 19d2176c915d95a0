#include "platform/emu/EventObject.h"

namespace Platform::Emu {

void EventObject::Set() {
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::lock_guard<std::mutex> lock(dispatcher.Mutex());
  signalled_ = true;
  dispatcher.NotifyLocked(*this);
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> lock(Dispatcher::Instance().Mutex());
  signalled_ = false;
}

void EventObject::AcquireLocked() {
  if (!manualReset_) signalled_ = false;
}

}  // namespace Platform::Emu
