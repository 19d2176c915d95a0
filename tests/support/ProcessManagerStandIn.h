#pragma once
// An object that offers "Z.Process.IManager" and nothing of it, for components that only take
// and hold the process manager.
#include "sdk/IInterface.h"
#include "tests/support/QuietPlugin.h"

namespace TestSupport {

class IProcessManagerStandIn : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }
};

class ProcessManagerStandIn final : public QuietPlugin<ProcessManagerStandIn, IProcessManagerStandIn> {
 public:
  static constexpr const char* kClassId = "Z.Test.ProcessManager";
};

}  // namespace TestSupport
