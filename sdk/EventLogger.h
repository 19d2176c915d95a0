#pragma once
#include <cstdint>

#include "sdk/IEventHandler.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Events {

// A ready-made event handler that writes each event it receives to the kit's log as one
// multi-line block: the event's header and, for operation events, the operation with its
// actions, filters, notifications and typed values. It registers itself nowhere; whoever wants
// the dump registers it on the bus.
class Logger final : public Object<Logger, IPlugin, IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Events.Logger";

  Logger();
  ~Logger() override;

  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  // 16 for an object without the event interface, 22 when the dump cannot be built for want
  // of memory (nothing is logged then), else 0 whatever the log call answers.
  uint32_t OnEvent(IObject* event) override;
};

// The name the dump gives a level: one for 0 and for each single bit up to 32, "unknown" for
// anything else.
const char* EventLevelName(uint32_t level);

}  // namespace Z::Events
