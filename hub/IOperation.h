#pragma once
#include <cstdint>

#include "cx/WChar.h"

namespace Z::QB {

struct DriverRecord;

// One verdict item of a driver record, as GetVerdict and GetTestVerdict copy it out.
struct OperationVerdict {
  uint64_t ActionID;
  uint32_t VerdictResult;
  uint32_t VerdictResultType;
  uint32_t Mode;
  uint64_t ConditionID;
};

// What ValueType answers for a typed value of an operation.
enum OperationValueType : uint32_t {
  kValueInvalid = 0,
  kValueNotSet = 1,
  kValueBool = 2,
  kValueInt8 = 3,
  kValueUInt8 = 4,
  kValueInt16 = 5,
  kValueUInt16 = 6,
  kValueInt32 = 7,
  kValueUInt32 = 8,
  kValueInt64 = 9,
  kValueUInt64 = 10,
  kValueChar = 11,
  kValueWChar = 12,
  kValueString = 13,
  kValueWString = 14,
  kValueBuffer = 15,
};

// The read-only view of one operation that the driver reported. Not a kit interface: no id,
// no reference count. The pointer is valid for the call that hands it over. Getters that take
// an index answer 0, the empty text or null for an index past the end or a value of another
// type.
class IOperation {
 public:
  virtual ~IOperation() = default;

  virtual uint64_t GetTimestamp() = 0;
  virtual const WChar* GetProcessPath() = 0;
  virtual const char* GetOperationUid() = 0;
  virtual const char* GetProcessUid() = 0;
  virtual uint32_t GetOperationType() = 0;
  virtual uint32_t GetTriggerEventOrLog() = 0;
  virtual uint64_t GetOperationClassId() = 0;
  virtual uint64_t GetOperationId() = 0;
  virtual uint32_t GetProcessId() = 0;
  virtual uint32_t GetThreadId() = 0;
  virtual uint64_t GetActions() = 0;
  virtual uint32_t GetVerdictCount() = 0;
  // 0, or 16 when the index is not below the count (out untouched).
  virtual uint32_t GetVerdict(uint64_t index, OperationVerdict* out) = 0;
  virtual uint32_t GetTestVerdictCount() = 0;
  virtual uint32_t GetTestVerdict(uint64_t index, OperationVerdict* out) = 0;
  virtual uint32_t GetValueCount() = 0;
  virtual uint32_t ValueType(uint64_t index) = 0;
  virtual uint8_t GetValueBool(uint64_t index) = 0;
  virtual int8_t GetValueInt8(uint64_t index) = 0;
  virtual uint8_t GetValueUInt8(uint64_t index) = 0;
  virtual int16_t GetValueInt16(uint64_t index) = 0;
  virtual uint16_t GetValueUInt16(uint64_t index) = 0;
  virtual int32_t GetValueInt32(uint64_t index) = 0;
  virtual uint32_t GetValueUInt32(uint64_t index) = 0;
  virtual int64_t GetValueInt64(uint64_t index) = 0;
  virtual uint64_t GetValueUInt64(uint64_t index) = 0;
  virtual uint8_t GetValueChar(uint64_t index) = 0;
  virtual uint16_t GetValueWChar(uint64_t index) = 0;
  virtual const char* GetValueString(uint64_t index) = 0;
  virtual uint32_t GetValueStringLength(uint64_t index) = 0;
  virtual const WChar* GetValueWString(uint64_t index) = 0;
  virtual uint32_t GetValueWStringLength(uint64_t index) = 0;
  virtual const uint8_t* GetValueBuffer(uint64_t index) = 0;
  virtual uint32_t GetValueBufferSize(uint64_t index) = 0;
  virtual uint32_t GetFilterCount() = 0;
  virtual const char* GetFilterName(uint64_t index) = 0;
  virtual uint32_t GetAsyncNotificationCount() = 0;
  virtual uint32_t GetSyncNotificationCount() = 0;
  // Synchronous notifications first, then the asynchronous ones.
  virtual const char* GetNotificationName(uint64_t index) = 0;
  virtual const void* GetRecord() = 0;
  virtual uint64_t GetRecordSize() = 0;
};

}  // namespace Z::QB
