#pragma once
#include <cstdint>

#include "hub/IProcessInterceptor.h"
#include "policy/WBListBase.h"

namespace Z::Process {

// The allow/deny list of process starts: its rules take part when a process is learnt, and the
// hub asks it for a verdict on every start. Registered with the hub from PostStart to PreStop.
class WBList final : public Policy::WBListBase<WBList, IInterceptor> {
 public:
  static constexpr const char* kClassId = "Z.Process.WBList";
  static constexpr const char* kRuleDataClassId = "Z.Process.WBList.RuleData";
  static constexpr const char* kTag = "Z.Process.Detector.WBList";
  static constexpr int64_t kOrder = 3000;
  static constexpr uint32_t kPassFlags = Policy::IRuleProvider::kPassProcess;

  static WBList* Create(IObject* outer = nullptr) { return Make(outer); }

  static uint32_t Register(QB::IOperationManager* hub, const char* name);
  static uint32_t Unregister(QB::IOperationManager* hub, const char* name);

  // `image` is the new process's object; see WBListCore::Decide.
  uint32_t OnProcessStart(QB::IOperation* operation, IObject* image, bool blocking, uint32_t* mode,
                          uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog,
                          bool* triggerEvent) override;
  uint32_t OnProcessStop(uint32_t) override { return 0; }

 private:
  friend class Object<WBList, IPlugin, Policy::IConfigUpdater, IInterceptor, Policy::QuietRuleProvider>;
  WBList() = default;
  ~WBList() override = default;
};

}  // namespace Z::Process
