#pragma once
#include <cstdint>

#include "hub/IQB.h"
#include "sdk/IInterface.h"

namespace Z::QB {

// The driver's further operation lists, 164 and 165; answers as IQB's lists.
class IQBDrivers : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IQBDrivers";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t QueryDriverOperations(OperationListCallback callback, void* context) = 0;
  virtual uint32_t QueryDriverOperations2(OperationListCallback callback, void* context) = 0;
};

}  // namespace Z::QB
