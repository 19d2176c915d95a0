#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "storage/IClientID.h"

namespace Z::Settings {
class Settings;
}

namespace Z::Util {

// The installation's machine id and the boot's session id. The machine id is a random UUID
// made at the first start and kept in zclient.db in the SDK's data folder; the session id is
// the machine id followed by the boot time, so it holds for every run until the next reboot.
// The ids are set by Start and stay as they are until the object ends.
class ClientID final : public Object<ClientID, IClientID, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.Util.ClientID";
  static constexpr uint64_t kMachineIDSize = 16;
  static constexpr uint64_t kSessionIDSize = 24;

  static ClientID* Create(IObject* outer = nullptr) { return Make(outer); }

  ClientID();
  ~ClientID() override;

  const char* GetSessionIDString() override { return sessionIdText_.c_str(); }
  const uint8_t* GetSessionID() override { return sessionId_; }
  uint64_t GetSessionIDSize() override { return kSessionIDSize; }
  uint64_t GetBootTime() override { return bootTime_; }
  const char* GetMachineIDString() override { return machineIdText_.c_str(); }
  const uint8_t* GetMachineID() override { return machineId_; }
  uint64_t GetMachineIDSize() override { return kMachineIDSize; }

  // Opens zclient.db through the shared writer and sets both ids. 0; 22 no store; 23 the file
  // cannot be opened or no UUID can be made; the store's status when the new id cannot be
  // kept. A failed start leaves the store closed.
  uint32_t Start() override;
  // Closes the store; the ids stay. 0.
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

 private:
  uint32_t SetupMachineID();
  uint32_t SetupSession();

  Settings::Settings* settings_ = nullptr;
  Z::String machineIdText_;
  uint8_t machineId_[kMachineIDSize] = {};
  Z::String sessionIdText_;
  uint8_t sessionId_[kSessionIDSize] = {};
  // Milliseconds since 1970; 0 when unknown.
  uint64_t bootTime_ = 0;
};

}  // namespace Z::Util
