#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {

// Implemented by the host's plug-ins: says whether a group of file properties is worth
// computing. Bit 0 of `flags` set means the group is not to be retrieved.
class IPropsSupervisor : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IPropsSupervisor";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t GetPropInfo(IObject* properties, const char* group, uint32_t* flags, void* context) = 0;
};

}  // namespace Z::Props
