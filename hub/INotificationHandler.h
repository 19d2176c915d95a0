#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::QB {

class IOperation;

// Sees notifications, the reports that follow an operation; the result is not looked at.
class INotificationHandler : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.INotificationHandler";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t OnNotification(const char* customName, const char* name, IOperation* operation,
                                  uint32_t threadIndex) = 0;
};

}  // namespace Z::QB
