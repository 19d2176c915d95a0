#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z::Events {

// The event bus. A handler is an object of the bus's object manager, named by its name there;
// it receives every event whose level shares a bit with its mask and whose name matches its
// pattern ("?", "*", "**", case folded).
class IManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Events.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // 0; 3 when no object bears the name; 33 for the same handler, mask and pattern again; 22
  // when the registration cannot be made.
  virtual uint32_t Register(const char* handlerName, uint32_t mask, const char* pattern) = 0;
  // 3 when no object bears the name; otherwise 0, whether or not it was registered.
  virtual uint32_t Unregister(const char* handlerName, uint32_t mask, const char* pattern) = 0;
  // Delivers the event to every matching handler before it returns: 0, or 16 when the object
  // offers no event interface.
  virtual uint32_t Raise(IObject* event) = 0;
};

}  // namespace Z::Events
