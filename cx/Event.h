#pragma once
#include "cx/Result.h"
#include "platform/Handle.h"

namespace CX::Sys {

// An unnamed system event. Owners wait on its handle with the system's wait calls; Set may come
// from any thread while another waits.
class Event {
 public:
  Event() = default;
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Replaces any event held by a new, non-signalled one; 23 when the system refuses.
  Result Create(bool manualReset);
  // 18 without an event; 23 when the system call fails.
  Result Set();
  Result Reset();
  // Closes the event if one is held; always 0.
  Result Close();

  Platform::HANDLE GetHandle() const { return handle_; }

 private:
  Platform::HANDLE handle_ = nullptr;
};

}  // namespace CX::Sys
