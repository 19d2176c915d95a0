#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::QB {
class IOperation;
}  // namespace Z::QB

namespace Z::TrustLevels {

// A host's code attached to a driver operation through a handler record of the trust-level
// manager: called with the record's id for every operation that meets the record's condition.
class IHandler : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TrustLevels.IHandler";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The operation lives only during the call. The result is not looked at.
  virtual uint32_t OnHandlerEvent(const char* handlerId, QB::IOperation* operation) = 0;
};

}  // namespace Z::TrustLevels
