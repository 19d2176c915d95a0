#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::SDK {

// What the kit's own components ask of the SDK.
class ISDKInternal : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.SDK.ISDKInternal";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Asks the host's property supervisors whether a group should be computed; bit 0 of
  // `flags` set means not. Always 0.
  virtual uint32_t GetPropInfo(IObject* properties, const char* group, uint32_t* flags, void* context) = 0;
  // A State, read without the SDK lock.
  virtual uint32_t GetState() = 0;
};

}  // namespace Z::SDK
