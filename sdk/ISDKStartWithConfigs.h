#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/PluginEntry.h"

namespace Z::SDK {

// A start with a JSON configuration document whose "plugins" array gives each plug-in its
// own "config".
class ISDKStartWithConfigs : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.SDK.ISDKStartWithConfigs";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t StartWithConfigs(const PluginEntry* entries, uint64_t count,
                                    const StartOptions* options, const char* configuration) = 0;
};

}  // namespace Z::SDK
