#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z::Events {

// Receives the events it registered for, on the raising thread, possibly on several threads
// at once.
class IHandler : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Events.IHandler";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The object that was raised, lent for the call; the result is not looked at.
  virtual uint32_t OnEvent(IObject* event) = 0;
};

}  // namespace Z::Events
