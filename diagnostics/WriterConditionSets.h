#pragma once
#include <cstdint>

#include "diagnostics/IConditionSets.h"

namespace Z::QB::ProcessPolicies {
class Writer;
}  // namespace Z::QB::ProcessPolicies

namespace Z::Debug {

// The compiled conditions of a process as the rule provider's block writer holds them, read as
// condition sets; a set without its class array has no classes. The writer must outlive it.
class WriterConditionSets final : public IConditionSets {
 public:
  explicit WriterConditionSets(const QB::ProcessPolicies::Writer& writer) : writer_(writer) {}

  uint64_t ClassCount(Set set) const override;
  uint64_t ClassId(Set set, uint64_t classIndex) const override;
  uint64_t OperationCount(Set set, uint64_t classIndex) const override;
  uint64_t OperationId(Set set, uint64_t classIndex, uint64_t operationIndex) const override;
  uint64_t ConditionCount(Set set, uint64_t classIndex, uint64_t operationIndex) const override;
  Condition GetCondition(Set set, uint64_t classIndex, uint64_t operationIndex,
                         uint64_t conditionIndex) const override;

 private:
  const QB::ProcessPolicies::Writer& writer_;
};

}  // namespace Z::Debug
