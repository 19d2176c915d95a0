#pragma once
// An object that offers the hub's interface and does nothing: every entry answers 0. Its class
// id comes from `Name::kClassId`, so a test can give it the real hub's name.
//
//   struct HubName { static constexpr const char* kClassId = "Z.QB.OperationManager"; };
//   auto* hub = TestSupport::HubStandIn<HubName>::Make(nullptr);
#include <cstdint>

#include "hub/IOperationManager.h"
#include "sdk/Object.h"

namespace TestSupport {

template <typename Name>
class HubStandIn final : public Z::Object<HubStandIn<Name>, Z::QB::IOperationManager> {
 public:
  static constexpr const char* kClassId = Name::kClassId;
  uint32_t OnFilter(const Z::QB::DriverRecord*, uint64_t, bool, uint32_t, bool, uint64_t*) override { return 0; }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnLogOperation(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
  uint32_t RegisterFilterHandler(const char*, const char*) override { return 0; }
  uint32_t UnregisterFilterHandler(const char*, const char*) override { return 0; }
  uint32_t RegisterNotificationHandler(const char*, const char*) override { return 0; }
  uint32_t UnregisterNotificationHandler(const char*, const char*) override { return 0; }
  uint32_t RegisterProcessInterceptor(const char*) override { return 0; }
  uint32_t UnregisterProcessInterceptor(const char*) override { return 0; }
  uint32_t RegisterDLLInterceptorHandler(const char*) override { return 0; }
  uint32_t UnregisterDLLInterceptorHandler(const char*) override { return 0; }
};

}  // namespace TestSupport
