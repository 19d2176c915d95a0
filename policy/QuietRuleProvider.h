#pragma once
#include <cstdint>

#include "policy/IRuleProvider.h"

namespace Z::Policy {

// A rule provider whose call-backs all answer 0 and do nothing, for providers that act in only
// a few of them: they override those and name their order, passes and rule data. Listed in
// place of IRuleProvider among an object's interfaces, it is found under the same id.
class QuietRuleProvider : public IRuleProvider {
 public:
  uint32_t OnApplyRulesBegin(IObject*, uint64_t*, void*) override { return 0; }
  uint32_t OnApplyPolicyRulesBegin(uint64_t*, uint64_t) override { return 0; }
  uint32_t OnApplyRulesEnd(IObject*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyPolicyRulesEnd(uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyRulesBeginSlot(IObject*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyPolicyRulesBeginSlot(uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyRulesEndCategory(IObject*, uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyPolicyRulesEndCategory(uint64_t, uint32_t) override { return 0; }
  uint32_t OnApplyRulesBeginCategory(IObject*, uint64_t, uint32_t, const char*, const char*, int64_t) override {
    return 0;
  }
  uint32_t OnApplyPolicyRulesBeginCategory(uint64_t, uint32_t, const char*, const char*, int64_t) override {
    return 0;
  }
  uint32_t OnApplyRulesRule(IObject*, uint64_t, uint32_t, const char*, const char*, int64_t, const char*, int64_t,
                            uint32_t, IValue*, IObject*) override {
    return 0;
  }
  uint32_t OnApplyPolicyRulesRule(uint64_t, uint32_t, const char*, const char*, int64_t, const char*, int64_t,
                                  uint32_t, IValue*, IRuleProcessMatcher::IProcessMatchData*, IValue*,
                                  IObject*) override {
    return 0;
  }
  uint32_t ApplyRuleToProps(IObject*, uint32_t, const char*, const char*, uint32_t, IValue*, IObject*,
                            int64_t) override {
    return 0;
  }
};

}  // namespace Z::Policy
