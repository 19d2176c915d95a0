/*
 * Wraps one system event behind status results. Creating closes the event already held, signalling
 * and clearing answer 18 while no handle is held, and closing nulls the handle so that a later
 * close, the destructor's included, finds nothing to do.
 */
#include "cx/Event.h"

#include "platform/LastError.h"
#include "platform/Synchronization.h"

namespace CX::Sys {

Event::~Event() { Close(); }

Result Event::Create(bool manualReset) {
  Close();
  // The handle is null by now, so a failed creation leaves the object without an event.
  handle_ = Platform::CreateEventW(nullptr, manualReset, false, nullptr);
  if (handle_ == nullptr) {
    return Result::Formatted(23, "CreateEventW failed with error {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

Result Event::Set() {
  if (handle_ == nullptr) return Result::Code(18);
  if (!Platform::SetEvent(handle_)) {
    return Result::Formatted(23, "SetEvent failed with error {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

Result Event::Reset() {
  if (handle_ == nullptr) return Result::Code(18);
  if (!Platform::ResetEvent(handle_)) {
    return Result::Formatted(23, "ResetEvent failed with error {1}", Platform::GetLastError());
  }
  return Result::Ok();
}

Result Event::Close() {
  if (handle_ != nullptr) {
    Platform::CloseHandle(handle_);
    handle_ = nullptr;
  }
  return Result::Ok();
}

}  // namespace CX::Sys
