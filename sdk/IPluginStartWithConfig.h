#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {

class IValue;

// A start that receives the component's own "config" object from the start's configuration
// document (or null); the SDK calls it in place of IPlugin's Start. Whoever offers it offers
// IPlugin as well.
class IPluginStartWithConfig : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IPluginStartWithConfig";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t Start(IValue* config) = 0;
};

}  // namespace Z
