#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Events {

// Level bits of an event; raisers may add further bits (the operation hub adds 64 or 128).
enum EventLevel : uint32_t {
  kCritical = 1,
  kError = 2,
  kWarning = 4,
  kInformation = 8,
  kVerbose = 16,
  kDebug = 32,
};

// What the bus needs of an event: its name and level pick the handlers.
class IEvent : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Events.IEvent";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // In the raiser's unit.
  virtual uint64_t GetTimestamp() = 0;
  // The texts stay valid while the event lives and is not set again.
  virtual const char* GetSessionId() = 0;
  virtual const char* GetName() = 0;
  virtual uint32_t GetLevel() = 0;
};

}  // namespace Z::Events
