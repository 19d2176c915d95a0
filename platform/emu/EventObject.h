#pragma once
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
  bool IsSignalledLocked() const override { return signalled_; }
  void AcquireLocked() override;

 private:
  const bool manualReset_;
  bool signalled_;  // guarded by the dispatcher lock
};

}  // namespace Platform::Emu
