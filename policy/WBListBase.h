#pragma once
// What the process-start and the DLL-load allow/deny lists share. Each list is a rule provider
// whose rules carry {"action": "allow"} or {"action": "deny"}, an interceptor that the operation
// hub asks for a verdict, and a plug-in configured with
//
//   {"status": 1, "default_verdict_result": "allow" | "deny" | "notset"}
//
// With the default "allow" a list denies what a matching "deny" rule selects; with "deny" it
// allows only what a matching "allow" rule selects. Rules with the default's own action decide
// nothing. A list decides only while its status is exactly 1.
#include <cstdint>

#include "cx/Logger.h"
#include "platform/Synchronization.h"
#include "policy/IConfigUpdater.h"
#include "policy/QuietRuleProvider.h"
#include "policy/RuleMode.h"
#include "policy/WBListRequest.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::QB {
class IOperationManager;
}  // namespace Z::QB

namespace Z::Policy {

// A list's settings and the steps of its decision, apart from its kind.
class WBListCore {
 public:
  // Registers or removes a list with the hub.
  using HubCall = uint32_t (*)(QB::IOperationManager* hub, const char* name);

  // Log lines go out under `tag`.
  explicit WBListCore(const char* tag) : tag_(tag) {}
  WBListCore(const WBListCore&) = delete;
  WBListCore& operator=(const WBListCore&) = delete;

  // Enabled, default allow.
  void Reset();
  // Reads the configuration; absent members take their defaults. A "status" that is not an
  // integer keeps the list enabled, and a "default_verdict_result" that is not "allow", "deny"
  // or "notset" gives allow: both are logged at warning level with the value. Always 0.
  uint32_t UpdateConfig(const IValue* config);
  // Calls the hub with the list's name: 23 when the owner offers no hub, else 0 whatever the
  // hub answered (a failed registration is logged).
  uint32_t CallHub(IObjectManager* owner, const char* name, HubCall call, bool logFailure) const;

  // The interceptor: walks the object's own rules of the list `name` and answers the verdict.
  // 0, also for a disabled list (verdict result 0); 17 when the object has no rule store; 16
  // for a missing output.
  uint32_t Decide(IObject* object, const char* name, uint32_t* mode, uint32_t* verdictResult,
                  uint32_t* verdictState, bool* triggerLog, bool* triggerEvent) const;

  // A rule's "action": true with `deny` set for "allow" or "deny", false for anything else.
  static bool ReadAction(const IValue* data, bool& deny);
  // One rule of the walk Decide started: kDecided when a rule whose action is the opposite of
  // the default has written its mode and action into the request, else 0. `deny` is null for
  // rule data that is not the list's own.
  static uint32_t DecideRule(uint64_t context, const bool* deny, uint32_t mode);

  // For tests: the settings as the next decision reads them.
  int64_t Status() const;
  uint32_t DefaultVerdict() const;

 private:
  const char* tag_;
  mutable Platform::SRWLOCK lock_;
  int64_t status_ = 1;
  uint32_t defaultVerdict_ = kVerdictAllow;
};

// The rule data of the list Self: whether its rule denies. One object serves every process or
// image that takes the rule over, and it never changes.
template <typename Self>
class WBListRuleData final : public Object<WBListRuleData<Self>, IRuleProvider::IRuleData> {
 public:
  static constexpr const char* kClassId = Self::kRuleDataClassId;

  static WBListRuleData* Create(bool deny) {
    WBListRuleData* made = Object<WBListRuleData, IRuleProvider::IRuleData>::Make(nullptr);
    if (made != nullptr) made->deny = deny;
    return made;
  }

  bool deny = false;

 private:
  friend class Object<WBListRuleData, IRuleProvider::IRuleData>;
  WBListRuleData() = default;
  ~WBListRuleData() override = default;
};

// The plug-in, configuration and rule-provider halves of the list Self, which adds its
// interceptor interface's operations (forwarding to Intercept) and names itself:
//   kClassId, kRuleDataClassId, kTag, kOrder, kPassFlags,
//   Register and Unregister (HubCall functions).
template <typename Self, typename Interceptor>
class WBListBase : public Object<Self, IPlugin, IConfigUpdater, Interceptor, QuietRuleProvider> {
 public:
  using RuleData = WBListRuleData<Self>;

  // The settings are written before the hub knows the list.
  uint32_t Start() override {
    core_.Reset();
    return 0;
  }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return core_.CallHub(this->GetOwner(), Self::kClassId, &Self::Register, true); }
  // The hub waits for calls in flight before it answers.
  uint32_t PreStop() override { return core_.CallHub(this->GetOwner(), Self::kClassId, &Self::Unregister, false); }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  uint32_t UpdateConfig(const IValue* config) override { return core_.UpdateConfig(config); }

  int64_t GetOrder() override { return Self::kOrder; }
  uint32_t GetPassFlags() override { return Self::kPassFlags; }
  // A rule without a usable "action" is taken without rule data and never decides; 22 when
  // there is no memory for the rule data.
  uint32_t ParseRuleData(uint32_t, IValue* data, const char*, const char*, const char*, int64_t, const char*, int64_t,
                         uint32_t, IObject** ruleData) override {
    if (ruleData == nullptr) return 16;
    *ruleData = nullptr;
    bool deny = false;
    if (!WBListCore::ReadAction(data, deny)) return 0;
    RuleData* made = RuleData::Create(deny);
    if (made == nullptr) return 22;
    *ruleData = made;
    return 0;
  }
  // The request is the context; without one (a walk over all providers) nothing decides.
  uint32_t OnApplyRulesBegin(IObject*, uint64_t* context, void* request) override {
    *context = reinterpret_cast<uint64_t>(request);
    return 0;
  }
  uint32_t OnApplyRulesRule(IObject*, uint64_t context, uint32_t, const char*, const char*, int64_t, const char*,
                            int64_t, uint32_t mode, IValue*, IObject* ruleData) override {
    const auto* own = dynamic_cast<const RuleData*>(ruleData);
    return WBListCore::DecideRule(context, own != nullptr ? &own->deny : nullptr, mode);
  }

  const WBListCore& Core() const { return core_; }

 protected:
  WBListBase() : core_(Self::kTag) { CX_LOG(CX::Log::kDebug, Self::kTag, "WBList::WBList"); }
  ~WBListBase() override { CX_LOG(CX::Log::kDebug, Self::kTag, "WBList::~WBList"); }

  uint32_t Intercept(IObject* object, uint32_t* mode, uint32_t* verdictResult, uint32_t* verdictState,
                     bool* triggerLog, bool* triggerEvent) {
    return core_.Decide(object, Self::kClassId, mode, verdictResult, verdictState, triggerLog, triggerEvent);
  }

 private:
  WBListCore core_;
};

}  // namespace Z::Policy
