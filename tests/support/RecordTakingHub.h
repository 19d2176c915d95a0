#pragma once
// The operation hub as a driver-side component sees it, for stand-ins that only look at the
// records handed to them: the registrations all succeed and do nothing, log operations are
// taken and dropped. A stand-in adds its own OnFilter and OnNotification.
//
//   class CountingHub final : public TestSupport::RecordTakingHub<CountingHub> { ... };
#include <cstdint>

#include "hub/IOperationManager.h"
#include "sdk/Object.h"

namespace TestSupport {

template <typename Self>
class RecordTakingHub : public Z::Object<Self, Z::QB::IOperationManager> {
 public:
  static constexpr const char* kClassId = "Z.QB.OperationManager";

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
