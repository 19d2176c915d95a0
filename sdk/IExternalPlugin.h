#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {

// A plug-in that the host adds while the SDK runs; it hears of the other external plug-ins
// that come and go.
class IExternalPlugin : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IExternalPlugin";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t Start() = 0;
  // The result is ignored, as are those of the two notices.
  virtual uint32_t Stop() = 0;
  virtual uint32_t OnExternalPluginAdded(IObject* other) = 0;
  virtual uint32_t OnExternalPluginRemoved(IObject* other) = 0;
};

}  // namespace Z
