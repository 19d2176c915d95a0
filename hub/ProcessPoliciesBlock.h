#pragma once
// A per-process policy block, format 3: the conditions of one process's operation rules as the
// driver matches them, in one buffer, little endian.
//
//   BlockHeader (40)
//   pre set:  SetHeader (24), then per operation class a ClassEntry (48), then per operation an
//             OperationEntry (48) followed by its ConditionRecords (hub/ConditionRecord.h)
//   post set: the same
//
// Every size covers its own head and everything under it; reserved fields are zero. Classes and
// operations stand in the order their first condition came; an operation's records in ascending
// (layer, category priority, rule priority), equal keys in the order they came.
//
// The content key is the CRC-32 (seed 0, continued) over five u64 numbers (the block's total,
// the pre set's size and condition count, the post set's size and condition count) and then
// every condition record whole, in block order: equal blocks have equal keys.
#include <cstddef>
#include <cstdint>

namespace Z::QB::ProcessPolicies {

inline constexpr uint32_t kBlockFormat = 3;

struct BlockHeader {
  uint32_t format;
  uint32_t totalSize;
  uint32_t reserved0;
  uint32_t reserved1;
  uint64_t reserved2;
  uint32_t preSize;
  uint32_t postSize;
  uint32_t preCount;
  uint32_t postCount;
};

struct SetHeader {
  uint32_t size;
  uint32_t classCount;
  uint32_t conditionCount;
  uint32_t reserved;
  uint64_t classMask;  // OR of the set's operation class ids
};

struct ClassEntry {
  uint32_t size;
  uint32_t reserved;
  int64_t operationClass;
  uint32_t operationCount;
  uint32_t conditionCount;
  // OR of the operation ids of the class's conditions, by rule type.
  uint64_t ruleMask;
  uint64_t filterMask;        // filter and asyncfilter
  uint64_t notificationMask;  // notification and syncnotification
};

struct OperationEntry {
  uint32_t size;
  uint32_t reserved0;
  int64_t operation;
  uint32_t conditionCount;
  uint32_t reserved1;
  // OR of the actions of the operation's conditions, by rule type.
  uint64_t ruleActions;
  uint64_t filterActions;
  uint64_t notificationActions;
};

static_assert(sizeof(BlockHeader) == 40 && offsetof(BlockHeader, preSize) == 24);
static_assert(sizeof(SetHeader) == 24 && offsetof(SetHeader, classMask) == 16);
static_assert(sizeof(ClassEntry) == 48 && offsetof(ClassEntry, operationCount) == 16);
static_assert(sizeof(OperationEntry) == 48 && offsetof(OperationEntry, conditionCount) == 16);

}  // namespace Z::QB::ProcessPolicies
