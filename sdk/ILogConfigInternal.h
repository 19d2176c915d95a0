#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::SDK {

// The diagnostic override of the log settings, as the registry gives it.
class ILogConfigInternal : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.SDK.ILogConfigInternal";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Takes the settings over and applies them: the log file gets a new name per call. 0.
  virtual uint32_t SetRegistryOverride(uint32_t level, uint32_t outputMask, uint64_t maxFileSize) = 0;
  // Gives the setters back; the logger keeps what the override gave it until the next one. 0.
  virtual uint32_t ClearRegistryOverride() = 0;
};

}  // namespace Z::SDK
