#pragma once
// One compiled operation condition, as the driver receives it inside a per-process policy block
// (hub/ProcessPoliciesBlock.h) byte for byte: a fixed 112-byte head, then the handler name with
// its zero byte (absent for plain rules), then the expression bytecode (expr/Bytecode.h). All
// numbers little endian. A record is one block on the kit's general heap, owned by the rule data
// that compiled it.
#include <cstddef>
#include <cstdint>

// kOperationPre and kOperationPost, which the driver record defines for both.
#include "hub/DriverRecord.h"

namespace Z::QB {

// What a condition is for; the driver and the handler lists read it.
enum class RuleType : uint32_t {
  kRule = 0,              // the driver decides with the condition's verdict
  kFilter = 1,            // a filter handler decides
  kNotification = 2,      // a notification handler hears of it afterwards
  kSyncNotification = 3,  // ... before the operation goes on
  kAsyncFilter = 4,
};

struct ConditionRecord {
  uint32_t size;  // the whole record: head, name and bytecode
  uint32_t reserved0;
  int64_t operationClass;
  int64_t operation;
  uint32_t operationType;  // kOperationPre or kOperationPost
  uint32_t reserved1;
  uint64_t conditionId;  // from the identifier service; 0 when it had none to give
  uint32_t valueFlags;   // Z::Expr usage flags: path, user SID, extension read
  uint32_t reserved2;
  uint64_t valueMask;  // "match_values" with the bits of the operation values read
  uint64_t umValues;
  uint32_t ruleType;  // RuleType
  uint32_t mode;      // 1 test, 2 production
  uint32_t triggerLogEvent;
  uint32_t reserved3;
  uint64_t reserved4;
  uint64_t actions;
  uint32_t verdict;  // 0 none, 1 allow, 2 deny; plain rules only
  uint32_t bytecodeSize;
  uint32_t handlerNameLength;  // bytes without the zero byte; 0 for plain rules
  uint32_t layer;              // 0 high priority ... 4 low priority

  static constexpr uint32_t kHeadSize = 112;
  // Default of "um_values": every operation value but the first.
  static constexpr uint64_t kDefaultUmValues = ~uint64_t{1};

  // The record size for a handler name of `nameLength` bytes (0: none) and its bytecode.
  static constexpr uint64_t SizeFor(uint64_t nameLength, uint64_t bytecodeSize) {
    return kHeadSize + (nameLength != 0 ? nameLength + 1 : 0) + bytecodeSize;
  }
  uint64_t ComputedSize() const { return SizeFor(handlerNameLength, bytecodeSize); }

  // The handler name (NUL-terminated), or null for a plain rule.
  const char* HandlerName() const {
    return handlerNameLength != 0 ? reinterpret_cast<const char*>(this) + kHeadSize : nullptr;
  }
  const uint8_t* Bytecode() const {
    return reinterpret_cast<const uint8_t*>(this) + kHeadSize + (handlerNameLength != 0 ? handlerNameLength + 1 : 0);
  }
  uint8_t* Bytecode() { return const_cast<uint8_t*>(static_cast<const ConditionRecord*>(this)->Bytecode()); }
};

static_assert(sizeof(ConditionRecord) == ConditionRecord::kHeadSize, "the driver reads a 112-byte head");
static_assert(offsetof(ConditionRecord, operationClass) == 8);
static_assert(offsetof(ConditionRecord, operationType) == 24);
static_assert(offsetof(ConditionRecord, conditionId) == 32);
static_assert(offsetof(ConditionRecord, valueFlags) == 40);
static_assert(offsetof(ConditionRecord, valueMask) == 48);
static_assert(offsetof(ConditionRecord, umValues) == 56);
static_assert(offsetof(ConditionRecord, ruleType) == 64);
static_assert(offsetof(ConditionRecord, triggerLogEvent) == 72);
static_assert(offsetof(ConditionRecord, actions) == 88);
static_assert(offsetof(ConditionRecord, verdict) == 96);
static_assert(offsetof(ConditionRecord, bytecodeSize) == 100);
static_assert(offsetof(ConditionRecord, handlerNameLength) == 104);
static_assert(offsetof(ConditionRecord, layer) == 108);

}  // namespace Z::QB
