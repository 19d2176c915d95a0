#pragma once
#include <cstdint>

#include "sdk/IEventManager.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/ObjectCallbacks.h"

namespace Z::Events {

// One registration of a handler on the bus: an element of the list "event_callbacks".
using Registration = Callbacks::ObjectCallbacks::Element;

// The event bus. It holds no registrations itself: they live in the process-wide list
// "event_callbacks", which outlives any one bus. Handler names resolve through the bus's owner,
// so the bus works whether or not it was started, once an object manager holds it.
class Manager final : public Object<Manager, IPlugin, IManager> {
 public:
  static constexpr const char* kClassId = "Z.Events.Manager";

  Manager();
  ~Manager() override;

  // The bus keeps nothing of its own across its phases.
  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  uint32_t Register(const char* handlerName, uint32_t mask, const char* pattern) override;
  uint32_t Unregister(const char* handlerName, uint32_t mask, const char* pattern) override;
  uint32_t Raise(IObject* event) override;

 private:
  IObject* Resolve(const char* handlerName);
};

}  // namespace Z::Events
