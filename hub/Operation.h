#pragma once
#include <cstdint>

#include "hub/DriverRecord.h"
#include "hub/IOperation.h"

namespace Z::QB {

// The view of one driver record that the kit hands to everything looking at an operation. It
// copies nothing and owns nothing: the record must outlive the view. Every offset it follows
// stays inside the size it was given (RecordBounds), so a record that did not pass the check
// reads as emptier, never past its end; a record shorter than the fixed part reads as empty.
// The only state of its own is the time stamp and the two hexadecimal texts, made on first
// request. Not synchronised: it belongs to the thread and the call that made it.
//
// Without a record (the empty form) every getter answers as for an empty record, and
// GetProcessPath answers null.
class Operation final : public IOperation {
 public:
  // No record, size 0, time stamp 0; Assign gives it one later.
  Operation() = default;
  // A view made now: the time stamp is the current time.
  Operation(const DriverRecord* record, uint64_t size);
  ~Operation() override = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Points the view at another record (or none) with the time stamp given, forgetting the
  // texts made for the old one.
  void Assign(const DriverRecord* record, uint64_t size, uint64_t timestamp);

  // Milliseconds since 1970-01-01 UTC, as the view's time stamp is taken.
  static uint64_t Now();

  uint64_t GetTimestamp() override { return timestamp_; }
  const WChar* GetProcessPath() override;
  const char* GetOperationUid() override;
  const char* GetProcessUid() override;
  uint32_t GetOperationType() override;
  uint32_t GetTriggerEventOrLog() override;
  uint64_t GetOperationClassId() override;
  uint64_t GetOperationId() override;
  uint32_t GetProcessId() override;
  uint32_t GetThreadId() override;
  uint64_t GetActions() override;
  uint32_t GetVerdictCount() override;
  uint32_t GetVerdict(uint64_t index, OperationVerdict* out) override;
  uint32_t GetTestVerdictCount() override;
  uint32_t GetTestVerdict(uint64_t index, OperationVerdict* out) override;
  uint32_t GetValueCount() override;
  uint32_t ValueType(uint64_t index) override;
  uint8_t GetValueBool(uint64_t index) override;
  int8_t GetValueInt8(uint64_t index) override;
  uint8_t GetValueUInt8(uint64_t index) override;
  int16_t GetValueInt16(uint64_t index) override;
  uint16_t GetValueUInt16(uint64_t index) override;
  int32_t GetValueInt32(uint64_t index) override;
  uint32_t GetValueUInt32(uint64_t index) override;
  int64_t GetValueInt64(uint64_t index) override;
  uint64_t GetValueUInt64(uint64_t index) override;
  uint8_t GetValueChar(uint64_t index) override;
  uint16_t GetValueWChar(uint64_t index) override;
  const char* GetValueString(uint64_t index) override;
  uint32_t GetValueStringLength(uint64_t index) override;
  const WChar* GetValueWString(uint64_t index) override;
  uint32_t GetValueWStringLength(uint64_t index) override;
  const uint8_t* GetValueBuffer(uint64_t index) override;
  uint32_t GetValueBufferSize(uint64_t index) override;
  uint32_t GetFilterCount() override;
  const char* GetFilterName(uint64_t index) override;
  uint32_t GetAsyncNotificationCount() override;
  uint32_t GetSyncNotificationCount() override;
  const char* GetNotificationName(uint64_t index) override;
  const void* GetRecord() override { return record_; }
  uint64_t GetRecordSize() override { return size_; }

 private:
  // A fixed field; 0 when the fixed part cannot be read.
  template <typename T>
  T Field(size_t offset) const {
    return bounds_.HoldsFixedPart() ? LoadField<T>(bounds_.base + offset) : T{0};
  }
  // The typed value at index when it has that type code, else null.
  const uint8_t* ValueOf(uint64_t index, uint8_t type) const;
  // The counted array a typed value of that code reaches.
  CheckedArray ValueArray(uint64_t index, uint8_t type) const;
  uint32_t VerdictAt(size_t field, uint64_t index, OperationVerdict* out) const;
  // The name at byte 16 of an item, "" when it has none.
  const char* ItemName(const uint8_t* item) const;

  template <typename T>
  T Scalar(uint64_t index, uint8_t type) const {
    const uint8_t* value = ValueOf(index, type);
    return value != nullptr ? LoadField<T>(value + 8) : T{0};
  }

  uint64_t size_ = 0;
  const uint8_t* record_ = nullptr;
  // What may be read of the record: the record and its size, or nothing below the fixed part.
  RecordBounds bounds_;
  uint64_t timestamp_ = 0;
  // The typed values, found once: readers ask for them one by one.
  CheckedArray values_;
  char operationUid_[17] = {};  // empty until asked for
  char processUid_[33] = {};
};

}  // namespace Z::QB
