#pragma once
// The operation hub's rule provider: the rules that policy documents file under the provider
// name "Z.QB.OperationManager". Each rule's "data" is compiled once, when the rule is stored,
// into condition records (hub/ConditionRecord.h) kept in its RuleData; nothing in the kit runs
// them: they go to the driver, per process in a policy block (hub/ProcessPoliciesWriter.h).
//
// The operation manager makes the provider as an inner object of its own (Aggregate with
// RuleProvider::Factory), so the rule stores reach it by asking "Z.QB.OperationManager" for
// "Z.Policy.IRuleProvider"; the manager finds it again with FindInner(RuleProvider::kClassId).
// It calls Init from its own initialisation, SetDriverLink and SetDriverVersion at its start,
// SetDriverLink(nullptr) at its stop and Uninit last.
//
// Rule data ("data" of a rule):
//
//   {"type": "filter",                       // rule, filter, asyncfilter, notification, syncnotification
//    "conditions": [{"name": "c1", "operationclass_id": 1, "operation_id": 1,
//                    "operation_type": "pre", "actions": [1], "expr": "oprval(0) == 5",
//                    "filter_name": "my.filter"}]}
//
// Type "rule" conditions carry "verdict_result" ("deny" or "allow") and no handler name; the
// filter types name "filter_name", the notification types "notification_name". Optional
// integers: "match_values" (0), "um_values" (-2), "trigger_log_event" (0). The persistent layer
// takes type "rule" only. Every refusal is logged at error level and answers 16 (5 for an
// expression that does not compile).
//
// Rule data is written only while it is parsed, so any number of walks may read it at once;
// the block cache has its own lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "hub/ConditionRecord.h"
#include "hub/ExprHelper.h"
#include "hub/IConditionsBufferManager.h"
#include "hub/IQB.h"
#include "platform/Synchronization.h"
#include "policy/IRuleProvider.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Debug {
class IManager;
}
namespace Z::Util {
class IIDGen;
}

namespace Z::QB {

namespace ProcessPolicies {
class Writer;
}
namespace PersistentRules {
class Context;
}

class RuleProvider final : public Object<RuleProvider, Policy::IRuleProvider>, public IConditionsBufferManager {
 public:
  static constexpr const char* kClassId = "Z.QB.RuleProvider";
  static constexpr const char* kTag = "Z.QB.RuleProvider";
  // The provider name of its rules, and the identifier domain of their condition ids.
  static constexpr const char* kProviderName = "Z.QB.OperationManager";
  static constexpr int64_t kOrder = 2000;
  // A cached block that only the cache holds goes once it has been unused this long.
  static constexpr uint64_t kBufferIdleMilliseconds = 600000;

  // One rule's compiled conditions, in the order of its "conditions".
  class RuleData final : public Object<RuleData, Policy::IRuleProvider::IRuleData> {
   public:
    static constexpr const char* kClassId = "Z.QB.OperationManager.RuleData";
    using Records = std::vector<ConditionRecord*, ZMem::STLAlloc<ConditionRecord*, ZMem::kGenHeap>>;

    static RuleData* Create() { return Make(nullptr); }
    // The provider's own rule data behind a rule store's object, or null for anything else.
    static RuleData* From(IObject* object);

    const Records& Conditions() const { return records_; }
    // Takes over a record made on the general heap; false (the record freed) without memory.
    bool Adopt(ConditionRecord* record);

   private:
    friend class Object<RuleData, Policy::IRuleProvider::IRuleData>;
    RuleData() = default;
    ~RuleData() override;

    Records records_;
  };

  struct BufferEntry {
    uint64_t lastUse;  // milliseconds of the provider's clock
    void* buffer;
    uint64_t size;
    uint64_t references;
    bool cacheHold;  // one of the references is the cache's own
  };

  using Object::AddRef;
  using Object::Release;

  // Drops what a previous Init took, then takes "Z.Debug.IManager" (optional), "Z.Util.IIDGen"
  // and the expression helper's services. 0; 22 without the Nano environment, 3 without the
  // identifier service, the helper's status; a failure leaves nothing held.
  uint32_t Init(IObjectManager* manager);
  // Gives back what Init took and the cache's holds on its blocks. Always 0.
  uint32_t Uninit();

  // The driver link, not referenced; null while the manager is stopped. Any thread.
  void SetDriverLink(IQB* link) { link_.store(link, std::memory_order_release); }
  IQB* DriverLink() const { return link_.load(std::memory_order_acquire); }
  // The answer to the driver's version query (0.0 when it failed).
  void SetDriverVersion(const DriverVersion& version);
  DriverVersion GetDriverVersion() const;
  // Restores the persistent layer from the driver's registry values (hub/PersistentRules.h).
  uint32_t LoadPersistentRules();

  // Frees the cached blocks only the cache holds that have been unused for ten minutes.
  void CleanBuffers();
  uint64_t CachedBuffers() const;
  // The clock of the cache, milliseconds; tests set their own. Null restores the tick count.
  void SetClock(uint64_t (*clock)());
  // The environment the walks' writers and blocks live in.
  Nano::Environment* Environment() const { return environment_; }

  // Serialises a walk's writer through the cache and sends the process's block when its
  // content key differs from the one the driver last accepted for it. Every outcome is logged.
  void ApplyProcessPolicies(IObject* process, const ProcessPolicies::Writer* writer);
  // The driver request for a block: 40 bytes, and the block behind them when `include`. Zeroed
  // on the general heap, the caller frees it (ZMem::kGenHeap). 0; 22 without memory or for a
  // request too large for the driver's 32-bit sizes.
  static uint32_t MakePoliciesRequest(uint32_t pid, uint64_t startTime, const void* block, uint64_t size, uint32_t key,
                                      bool include, uint8_t** request, uint64_t* requestSize);
  // Sends a block (8216), or only its key (8223) to a driver from 1.167 when the block came
  // from the cache and so may be held there already. 0; 18 without a driver link; 0x10001
  // without a port table; 22 without memory; 23 when the driver refuses.
  uint32_t SendProcessPolicies(uint32_t pid, uint64_t startTime, uint64_t count, const void* block, uint64_t size,
                               uint32_t key, bool fromCache);

  // Policy::IRuleProvider
  int64_t GetOrder() override { return kOrder; }
  uint32_t GetPassFlags() override { return kPassProcess; }
  uint32_t ParseRuleData(uint32_t layer, IValue* data, const char* provider, const char* plugin, const char* category,
                         int64_t categoryPriority, const char* rule, int64_t priority, uint32_t mode,
                         IObject** ruleData) override;
  uint32_t OnApplyRulesBegin(IObject* owner, uint64_t* context, void* request) override;
  uint32_t OnApplyPolicyRulesBegin(uint64_t* context, uint64_t argument) override;
  uint32_t OnApplyRulesEnd(IObject* owner, uint64_t context, uint32_t lastRuleStatus) override;
  uint32_t OnApplyPolicyRulesEnd(uint64_t context, uint32_t lastRuleStatus) override;
  uint32_t OnApplyRulesBeginSlot(IObject* owner, uint64_t context, uint32_t layer) override;
  uint32_t OnApplyPolicyRulesBeginSlot(uint64_t context, uint32_t layer) override;
  uint32_t OnApplyRulesEndCategory(IObject* owner, uint64_t context, uint32_t layer) override;
  uint32_t OnApplyPolicyRulesEndCategory(uint64_t context, uint32_t layer) override;
  uint32_t OnApplyRulesBeginCategory(IObject* owner, uint64_t context, uint32_t layer, const char* category,
                                     const char* plugin, int64_t categoryPriority) override;
  uint32_t OnApplyPolicyRulesBeginCategory(uint64_t context, uint32_t layer, const char* category, const char* plugin,
                                           int64_t categoryPriority) override;
  uint32_t OnApplyRulesRule(IObject* owner, uint64_t context, uint32_t layer, const char* category,
                            const char* plugin, int64_t categoryPriority, const char* rule, int64_t priority,
                            uint32_t mode, IValue* data, IObject* ruleData) override;
  uint32_t OnApplyPolicyRulesRule(uint64_t context, uint32_t layer, const char* category, const char* plugin,
                                  int64_t categoryPriority, const char* rule, int64_t priority, uint32_t mode,
                                  IValue* processMatch, Policy::IRuleProcessMatcher::IProcessMatchData* matchData,
                                  IValue* data, IObject* ruleData) override;
  uint32_t ApplyRuleToProps(IObject*, uint32_t, const char*, const char*, uint32_t, IValue*, IObject*,
                            int64_t) override {
    return 0;
  }

  // IConditionsBufferManager
  void* Alloc(uint64_t size) override;
  void Free(void* buffer) override;
  uint32_t Acquire(uint32_t key, void** buffer, uint64_t* size) override;
  uint32_t Insert(uint32_t key, void* buffer, uint64_t size, void** cached, uint64_t* cachedSize) override;
  uint32_t Release(uint32_t key) override;

 private:
  friend class Object<RuleProvider, Policy::IRuleProvider>;
  RuleProvider();
  ~RuleProvider() override;

  uint32_t CompileCondition(const IValue* condition, int32_t index, uint32_t layer, uint32_t type, uint32_t mode,
                            const char* provider, const char* plugin, const char* category, const char* rule,
                            ConditionRecord** out);
  uint64_t ConditionId(const char* domain, const char* plugin, const char* category, const char* rule,
                       const char* name);
  void ReleaseAllBuffers();
  uint32_t WritePersistentRules(const PersistentRules::Context& context);
  uint64_t Now() const;

  using BufferMap = std::map<uint32_t, BufferEntry, std::less<>,
                             ZMem::STLAlloc<std::pair<const uint32_t, BufferEntry>, ZMem::kStl>>;

  IObjectManager* manager_ = nullptr;
  Debug::IManager* debug_ = nullptr;
  std::atomic<IQB*> link_{nullptr};
  Util::IIDGen* ids_ = nullptr;
  Nano::Environment* environment_;
  ExprHelper helper_;
  // The helper compiles one text at a time; rule stores of several processes parse at once.
  Platform::SRWLOCK compileLock_;
  BufferMap buffers_;
  mutable Platform::SRWLOCK cacheLock_;
  std::atomic<uint64_t> driverVersion_{0};  // minor in the low half, major in the high
  std::atomic<uint64_t (*)()> clock_{nullptr};
};

}  // namespace Z::QB
