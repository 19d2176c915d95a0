/*
 * Answers questions about compiled conditions by walking the writer's nested arrays: the set picks
 * the pre or post side, then classes, operations and conditions are reached by index. Nothing is
 * cached, so each call starts from the writer again. Only ClassCount copes with a set that has no
 * class array, so a caller asks it first and keeps each index below the count reported for its
 * level.
 */
#include "diagnostics/WriterConditionSets.h"

#include <cstddef>

#include "hub/ProcessPoliciesWriter.h"

namespace Z::Debug {
namespace {

using Writer = QB::ProcessPolicies::Writer;

// Every set other than kPre reads the post side. The result can be null, which ClassCount turns
// into zero classes.
const Writer::Classes* ClassesOf(const Writer& writer, IConditionSets::Set set) {
  return (set == IConditionSets::kPre ? writer.Pre() : writer.Post()).classes;
}

// Dereferences the class array unchecked, so classIndex must be below a ClassCount taken for the
// same set.
const Writer::Operations& OperationsOf(const Writer& writer, IConditionSets::Set set, uint64_t classIndex) {
  return *(*ClassesOf(writer, set))[classIndex].operations;
}

// The dump reads the head by offsets of its own; they are the hub's.
static_assert(offsetof(QB::ConditionRecord, actions) == 88 && offsetof(QB::ConditionRecord, layer) == 108 &&
              QB::ConditionRecord::kHeadSize == 112);

}  // namespace

uint64_t WriterConditionSets::ClassCount(Set set) const {
  const Writer::Classes* classes = ClassesOf(writer_, set);
  return classes != nullptr ? classes->Count() : 0;
}

uint64_t WriterConditionSets::ClassId(Set set, uint64_t classIndex) const {
  return static_cast<uint64_t>((*ClassesOf(writer_, set))[classIndex].operationClass);
}

uint64_t WriterConditionSets::OperationCount(Set set, uint64_t classIndex) const {
  return OperationsOf(writer_, set, classIndex).Count();
}

uint64_t WriterConditionSets::OperationId(Set set, uint64_t classIndex, uint64_t operationIndex) const {
  return static_cast<uint64_t>(OperationsOf(writer_, set, classIndex)[operationIndex].operation);
}

uint64_t WriterConditionSets::ConditionCount(Set set, uint64_t classIndex, uint64_t operationIndex) const {
  return OperationsOf(writer_, set, classIndex)[operationIndex].conditions->Count();
}

IConditionSets::Condition WriterConditionSets::GetCondition(Set set, uint64_t classIndex, uint64_t operationIndex,
                                                            uint64_t conditionIndex) const {
  const Writer::ConditionInfo& info =
      (*OperationsOf(writer_, set, classIndex)[operationIndex].conditions)[conditionIndex];
  return {info.record, info.size};
}

}  // namespace Z::Debug
