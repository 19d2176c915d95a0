#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Util {

// The machine and session identity. Texts and bytes live as long as the object.
class IClientID : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Util.IClientID";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual const char* GetSessionIDString() = 0;
  virtual const uint8_t* GetSessionID() = 0;
  // 24.
  virtual uint64_t GetSessionIDSize() = 0;
  // Milliseconds since 1970.
  virtual uint64_t GetBootTime() = 0;
  virtual const char* GetMachineIDString() = 0;
  virtual const uint8_t* GetMachineID() = 0;
  // 16.
  virtual uint64_t GetMachineIDSize() = 0;
};

}  // namespace Z::Util
