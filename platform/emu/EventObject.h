#pragma once
#include <atomic>

#include "platform/emu/Waitable.h"

namespace Platform::Emu {

// An event: a manual-reset one stays signalled until it is reset; an automatic-reset one lets
// exactly one wait through and becomes non-signalled again.
class EventObject : public WaitableObject {
 public:
  EventObject(bool manualReset, bool initialState)
      : WaitableObject(ObjectKind::Event), manualReset_(manualReset), signalled_(initialState) {}

  void Set();
  void Reset();

 protected:
  bool IsSignalledLocked() const override { return signalled_.load(std::memory_order_relaxed); }
  void AcquireLocked() override;

 private:
  const bool manualReset_;
  std::atomic<bool> signalled_;  // under the dispatcher lock while watched
};

}  // namespace Platform::Emu
