#pragma once
// A component whose plug-in phases all succeed and do nothing, for stand-ins that only offer a
// service: the phases are its base's, the service is the test's.
#include <cstdint>

#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace TestSupport {

template <typename Self, typename... More>
class QuietPlugin : public Z::Object<Self, Z::IPlugin, More...> {
 public:
  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }
};

}  // namespace TestSupport
