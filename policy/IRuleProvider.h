#pragma once
#include <cstdint>

#include "policy/IRuleProcessMatcher.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// The component that owns one kind of rule. The rule stores know it only by its object name
// (its class id), find it afresh for every use, and keep nothing of it but that name.
//
// It places its rules within a layer (GetOrder) and in the evaluation passes (GetPassFlags),
// parses each rule's "data" once into a rule-data object that the stores keep with the rule
// (ParseRuleData), hears when a rule has been added to a process (ApplyRuleToProps), and is
// walked through rules in two walks of the same shape, each with its own call-backs: the
// process walk (OnApplyRules...) over the rules one process has taken over, and the policy
// walk (OnApplyPolicyRules...) over the policy store's rules of all five layers.
//
// A walk: begin and begin-slot once per provider, with the layer where the walk first took it
// in; for each of its categories in each layer begin-category, its rules, end-category; after
// the last layer one end call, with the status of the last rule call made. The begin call may
// set a context word, which the walk hands back in every later call to that provider.
//
// Names are NUL-terminated UTF-8, valid for the call. Layers: 0 high priority, 1 persistent,
// 2 SDK, 3 integrator, 4 low priority. Modes are RuleMode values. Call-backs for different
// processes and walks may run on several threads at once.
class IRuleProvider : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IRuleProvider";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Marks the rule-data objects of providers that hand out objects of their own.
  class IRuleData : public IInterface {
   public:
    static constexpr const char* kInterfaceId = "Z.Policy.IRuleProvider.IRuleData";
    const char* GetInterfaceId() const override { return kInterfaceId; }
  };

  // Pass flags: the evaluation passes a provider's rules take part in.
  enum : uint32_t {
    kPassProcess = 1,  // a process is learnt or evaluated again
    kPassImage = 2,    // a loaded image is evaluated
  };
  // From a process-walk rule call-back: decided; the provider is not walked further in this
  // layer.
  static constexpr uint32_t kDecided = 29;

  // Where the provider's entry stands among a policy layer's providers, ascending.
  virtual int64_t GetOrder() = 0;
  virtual uint32_t GetPassFlags() = 0;
  // A rule's data into a rule-data object with one reference (or null: accepted without
  // data). Non-zero refuses the rule.
  virtual uint32_t ParseRuleData(uint32_t layer, IValue* data, const char* provider, const char* plugin,
                                 const char* category, int64_t categoryPriority, const char* rule,
                                 int64_t priority, uint32_t mode, IObject** ruleData) = 0;

  // Begin: the process walk over `owner` (the object holding the rules walked), with the
  // request of the caller that applies them (null when all providers are applied); the policy
  // walk with the application's argument. Non-zero keeps the provider out of this layer.
  virtual uint32_t OnApplyRulesBegin(IObject* owner, uint64_t* context, void* request) = 0;
  virtual uint32_t OnApplyPolicyRulesBegin(uint64_t* context, uint64_t argument) = 0;
  // The last call a begun provider gets; the status is ignored.
  virtual uint32_t OnApplyRulesEnd(IObject* owner, uint64_t context, uint32_t lastRuleStatus) = 0;
  virtual uint32_t OnApplyPolicyRulesEnd(uint64_t context, uint32_t lastRuleStatus) = 0;
  // Right after a successful begin; non-zero keeps the provider out of this layer, with no end
  // call.
  virtual uint32_t OnApplyRulesBeginSlot(IObject* owner, uint64_t context, uint32_t layer) = 0;
  virtual uint32_t OnApplyPolicyRulesBeginSlot(uint64_t context, uint32_t layer) = 0;
  // After each category whose begin succeeded; the status is ignored.
  virtual uint32_t OnApplyRulesEndCategory(IObject* owner, uint64_t context, uint32_t layer) = 0;
  virtual uint32_t OnApplyPolicyRulesEndCategory(uint64_t context, uint32_t layer) = 0;
  // Before each category; non-zero ends the provider's part of this layer.
  virtual uint32_t OnApplyRulesBeginCategory(IObject* owner, uint64_t context, uint32_t layer, const char* category,
                                             const char* plugin, int64_t categoryPriority) = 0;
  virtual uint32_t OnApplyPolicyRulesBeginCategory(uint64_t context, uint32_t layer, const char* category,
                                                   const char* plugin, int64_t categoryPriority) = 0;
  // Never called.
  virtual uint32_t OnApplyRulesReserved() { return 0; }
  virtual uint32_t OnApplyPolicyRulesReserved() { return 0; }
  // One rule. Non-zero skips the category's other rules; in the process walk kDecided also
  // ends the provider's part of the layer, with no end-category call.
  virtual uint32_t OnApplyRulesRule(IObject* owner, uint64_t context, uint32_t layer, const char* category,
                                    const char* plugin, int64_t categoryPriority, const char* rule,
                                    int64_t priority, uint32_t mode, IValue* data, IObject* ruleData) = 0;
  virtual uint32_t OnApplyPolicyRulesRule(uint64_t context, uint32_t layer, const char* category, const char* plugin,
                                          int64_t categoryPriority, const char* rule, int64_t priority,
                                          uint32_t mode, IValue* processMatch,
                                          IRuleProcessMatcher::IProcessMatchData* matchData, IValue* data,
                                          IObject* ruleData) = 0;

  // A rule was added to (or replaced in) one process's rules, also one of mode 0 that was not
  // kept. The status is ignored.
  virtual uint32_t ApplyRuleToProps(IObject* owner, uint32_t layer, const char* category, const char* rule,
                                    uint32_t mode, IValue* data, IObject* ruleData, int64_t priority) = 0;
};

// Does a provider with these pass flags take part in an evaluation? `processPass` is true when
// a process is evaluated, false for a loaded image.
constexpr bool TakesPart(uint32_t passFlags, bool processPass) {
  return ((processPass ? passFlags : passFlags >> 1) & 1) != 0;
}

}  // namespace Z::Policy
