#pragma once
// The compiled operation conditions of one process as the JSON dump reads them: a "pre" set and
// a "post" set, each a list of operation classes, each class a list of operations, each
// operation a list of condition records. The recorder reads the rule provider's block writer
// through it. Not a kit interface: no id, no reference count; it lives for the recording call.
//
// A condition record, little endian, as the hub compiles it (hub/ConditionRecord.h): a 112-byte
// head, then its filter or notification name with a zero byte (absent when the name length is
// 0), then its bytecode. The dump reads the head by these offsets:
//   0 u32 record size          8 u64 operation class id   16 u64 operation id
//  24 u32 operation type      32 u64 condition id        40 u32 metas
//  48 u64 match values        56 u64 um values           64 u32 type (0 rule ... 4)
//  68 u32 status              72 u32 trigger-log-event   80 u64 condition flags
//  88 u64 actions             96 u32 verdict            100 u32 bytecode size
// 104 u32 name length        108 u32 slot
#include <cstdint>

namespace Z::Debug {

class IConditionSets {
 public:
  enum Set : uint32_t { kPre = 0, kPost = 1 };

  struct Condition {
    const void* record = nullptr;
    uint64_t size = 0;  // the bytes readable at `record`
  };

  virtual ~IConditionSets() = default;

  virtual uint64_t ClassCount(Set set) const = 0;
  virtual uint64_t ClassId(Set set, uint64_t classIndex) const = 0;
  virtual uint64_t OperationCount(Set set, uint64_t classIndex) const = 0;
  virtual uint64_t OperationId(Set set, uint64_t classIndex, uint64_t operationIndex) const = 0;
  virtual uint64_t ConditionCount(Set set, uint64_t classIndex, uint64_t operationIndex) const = 0;
  virtual Condition GetCondition(Set set, uint64_t classIndex, uint64_t operationIndex,
                                 uint64_t conditionIndex) const = 0;
};

}  // namespace Z::Debug
