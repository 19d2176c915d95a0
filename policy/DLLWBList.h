#pragma once
#include <cstdint>

#include "hub/IDLLInterceptor.h"
#include "policy/WBListBase.h"

namespace Z::DLL {

// The allow/deny list of image loads: its rules take part when a loaded image is evaluated,
// and the hub asks it for a verdict on every load. Registered with the hub from PostStart to
// PreStop; the registration also makes the driver report image loads.
class WBList final : public Policy::WBListBase<WBList, IInterceptor> {
 public:
  static constexpr const char* kClassId = "Z.DLL.WBList";
  static constexpr const char* kRuleDataClassId = "Z.DLL.WBList.RuleData";
  static constexpr const char* kTag = "Z.DLL.Detector.WBList";
  static constexpr int64_t kOrder = 4000;
  static constexpr uint32_t kPassFlags = Policy::IRuleProvider::kPassImage;

  static WBList* Create(IObject* outer = nullptr) { return Make(outer); }

  static uint32_t Register(QB::IOperationManager* hub, const char* name);
  static uint32_t Unregister(QB::IOperationManager* hub, const char* name);

  // `image` is the loaded image's object; see WBListCore::Decide.
  uint32_t OnLoadDLL(QB::IOperation* operation, IObject* image, bool blocking, uint32_t* mode,
                     uint32_t* verdictResult, uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) override;

 private:
  friend class Object<WBList, IPlugin, Policy::IConfigUpdater, IInterceptor, Policy::QuietRuleProvider>;
  WBList() = default;
  ~WBList() override = default;
};

}  // namespace Z::DLL
