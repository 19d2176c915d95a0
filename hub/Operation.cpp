#include "hub/Operation.h"

#include "platform/Time.h"

namespace Z::QB {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr WChar kEmptyWide[1] = {0};

// ValueType's answer for each record type code: codes without a getter are invalid (0).
constexpr uint8_t kValueTypes[kTypeLast + 1] = {
    kValueNotSet, kValueBool,   kValueInt8,  kValueUInt8,   kValueInt16,   kValueUInt16,
    kValueInt32,  kValueUInt32, kValueInt64, kValueUInt64,  kValueInvalid, kValueInvalid,
    kValueChar,   kValueWChar,  kValueString, kValueWString, kValueInvalid, kValueInvalid,
    kValueBuffer, kValueInvalid, kValueInvalid, kValueInvalid, kValueInvalid, kValueInvalid,
    kValueInvalid, kValueInvalid, kValueInvalid, kValueInvalid, kValueInvalid,
};

// Two upper-case digits per byte, high nibble first, then a terminator.
void Hex(const uint8_t* bytes, uint32_t count, char* out) {
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
}

}  // namespace

Operation::Operation(const DriverRecord* record, uint64_t size)
    : size_(size), record_(reinterpret_cast<const uint8_t*>(record)), timestamp_(Now()) {
  values_ = RecordArrayAt(offsetof(DriverRecord, Values));
}

void Operation::Assign(const DriverRecord* record, uint64_t size, uint64_t timestamp) {
  size_ = size;
  record_ = reinterpret_cast<const uint8_t*>(record);
  timestamp_ = timestamp;
  values_ = RecordArrayAt(offsetof(DriverRecord, Values));
  operationUid_[0] = '\0';
  processUid_[0] = '\0';
}

// Local calendar time put back through mktime is the current UTC time again, so the clock is
// read directly: the same value without the runtime's time-zone lock on every view.
uint64_t Operation::Now() {
  Platform::FILETIME now;
  Platform::GetSystemTimeAsFileTime(&now);
  return Platform::FileTimeValue(now) / 10000 - 11644473600000ull;
}

Operation::Array Operation::ArrayAt(const uint8_t* holder, uint32_t offset) {
  if (offset == 0) return {0, nullptr};
  const uint8_t* at = holder + offset;
  const uint32_t count = LoadField<uint32_t>(at);
  return {count, count != 0 ? at + sizeof(RecordArray) : nullptr};
}

Operation::Array Operation::RecordArrayAt(size_t field) const {
  if (record_ == nullptr) return {0, nullptr};
  return ArrayAt(record_, LoadField<uint32_t>(record_ + field));
}

const uint8_t* Operation::ValueOf(uint64_t index, uint8_t type) const {
  if (index >= values_.count) return nullptr;
  const uint8_t* value = values_.elements + index * sizeof(RecordValue);
  return value[0] == type ? value : nullptr;
}

Operation::Array Operation::ValueArray(uint64_t index, uint8_t type) const {
  const uint8_t* value = ValueOf(index, type);
  if (value == nullptr) return {0, nullptr};
  return ArrayAt(value, LoadField<uint32_t>(value + 8));
}

uint32_t Operation::VerdictAt(size_t field, uint64_t index, OperationVerdict* out) const {
  const Array items = RecordArrayAt(field);
  if (index >= items.count) return 16;
  const uint8_t* item = items.elements + index * sizeof(RecordVerdict);
  out->ActionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ActionID));
  out->VerdictResult = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResult));
  out->VerdictResultType = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResultType));
  out->Mode = LoadField<uint32_t>(item + offsetof(RecordVerdict, Mode));
  out->ConditionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ConditionID));
  return 0;
}

const char* Operation::ItemName(const uint8_t* item) {
  // Both item kinds keep their name's offset at byte 16.
  static_assert(offsetof(RecordCondition, Name) == 16 && offsetof(RecordNotification, Name) == 16);
  const Array name = ArrayAt(item, LoadField<uint32_t>(item + 16));
  return name.count != 0 ? reinterpret_cast<const char*>(name.elements) : "";
}

const WChar* Operation::GetProcessPath() {
  if (record_ == nullptr) return nullptr;
  const Array path = RecordArrayAt(offsetof(DriverRecord, ProcessPath));
  return path.count != 0 ? reinterpret_cast<const WChar*>(path.elements) : kEmptyWide;
}

const char* Operation::GetOperationUid() {
  if (operationUid_[0] == '\0' && record_ != nullptr) {
    Hex(record_ + offsetof(DriverRecord, OperationUID), 8, operationUid_);
  }
  return operationUid_;
}

const char* Operation::GetProcessUid() {
  if (processUid_[0] == '\0') {
    const Array uid = RecordArrayAt(offsetof(DriverRecord, ProcessUID));
    if (uid.count == 16) Hex(uid.elements, 16, processUid_);
  }
  return processUid_;
}

uint32_t Operation::GetOperationType() {
  return record_ != nullptr ? LoadField<uint32_t>(record_ + offsetof(DriverRecord, OperationType)) : 0;
}

uint32_t Operation::GetTriggerEventOrLog() {
  return record_ != nullptr ? LoadField<uint32_t>(record_ + offsetof(DriverRecord, TriggerEventOrLog)) : 0;
}

uint64_t Operation::GetOperationClassId() {
  return record_ != nullptr ? LoadField<uint64_t>(record_ + offsetof(DriverRecord, OperationClassID)) : 0;
}

uint64_t Operation::GetOperationId() {
  return record_ != nullptr ? LoadField<uint64_t>(record_ + offsetof(DriverRecord, OperationID)) : 0;
}

uint32_t Operation::GetProcessId() {
  return record_ != nullptr ? LoadField<uint32_t>(record_ + offsetof(DriverRecord, ProcessID)) : 0;
}

uint32_t Operation::GetThreadId() {
  return record_ != nullptr ? LoadField<uint32_t>(record_ + offsetof(DriverRecord, ThreadID)) : 0;
}

uint64_t Operation::GetActions() {
  return record_ != nullptr ? LoadField<uint64_t>(record_ + offsetof(DriverRecord, Actions)) : 0;
}

uint32_t Operation::GetVerdictCount() { return RecordArrayAt(offsetof(DriverRecord, Verdicts)).count; }

uint32_t Operation::GetVerdict(uint64_t index, OperationVerdict* out) {
  return VerdictAt(offsetof(DriverRecord, Verdicts), index, out);
}

uint32_t Operation::GetTestVerdictCount() { return RecordArrayAt(offsetof(DriverRecord, TestVerdicts)).count; }

uint32_t Operation::GetTestVerdict(uint64_t index, OperationVerdict* out) {
  return VerdictAt(offsetof(DriverRecord, TestVerdicts), index, out);
}

uint32_t Operation::GetValueCount() { return values_.count; }

uint32_t Operation::ValueType(uint64_t index) {
  if (index >= values_.count) return kValueInvalid;
  const uint8_t type = values_.elements[index * sizeof(RecordValue)];
  return type <= kTypeLast ? kValueTypes[type] : uint32_t{kValueInvalid};
}

uint8_t Operation::GetValueBool(uint64_t index) { return Scalar<uint8_t>(index, kTypeBool); }
int8_t Operation::GetValueInt8(uint64_t index) { return Scalar<int8_t>(index, kTypeInt8); }
uint8_t Operation::GetValueUInt8(uint64_t index) { return Scalar<uint8_t>(index, kTypeUInt8); }
int16_t Operation::GetValueInt16(uint64_t index) { return Scalar<int16_t>(index, kTypeInt16); }
uint16_t Operation::GetValueUInt16(uint64_t index) { return Scalar<uint16_t>(index, kTypeUInt16); }
int32_t Operation::GetValueInt32(uint64_t index) { return Scalar<int32_t>(index, kTypeInt32); }
uint32_t Operation::GetValueUInt32(uint64_t index) { return Scalar<uint32_t>(index, kTypeUInt32); }
int64_t Operation::GetValueInt64(uint64_t index) { return Scalar<int64_t>(index, kTypeInt64); }
uint64_t Operation::GetValueUInt64(uint64_t index) { return Scalar<uint64_t>(index, kTypeUInt64); }
uint8_t Operation::GetValueChar(uint64_t index) { return Scalar<uint8_t>(index, kTypeChar); }
uint16_t Operation::GetValueWChar(uint64_t index) { return Scalar<uint16_t>(index, kTypeWChar); }

const char* Operation::GetValueString(uint64_t index) {
  const Array text = ValueArray(index, kTypeString);
  return text.count != 0 ? reinterpret_cast<const char*>(text.elements) : "";
}

uint32_t Operation::GetValueStringLength(uint64_t index) { return ValueArray(index, kTypeString).count; }

const WChar* Operation::GetValueWString(uint64_t index) {
  const Array text = ValueArray(index, kTypeWString);
  return text.count != 0 ? reinterpret_cast<const WChar*>(text.elements) : kEmptyWide;
}

uint32_t Operation::GetValueWStringLength(uint64_t index) { return ValueArray(index, kTypeWString).count; }

const uint8_t* Operation::GetValueBuffer(uint64_t index) { return ValueArray(index, kTypeUInt8Array).elements; }

uint32_t Operation::GetValueBufferSize(uint64_t index) { return ValueArray(index, kTypeUInt8Array).count; }

uint32_t Operation::GetFilterCount() { return RecordArrayAt(offsetof(DriverRecord, Conditions)).count; }

const char* Operation::GetFilterName(uint64_t index) {
  const Array conditions = RecordArrayAt(offsetof(DriverRecord, Conditions));
  if (index >= conditions.count) return "";
  return ItemName(conditions.elements + index * sizeof(RecordCondition));
}

uint32_t Operation::GetAsyncNotificationCount() {
  return RecordArrayAt(offsetof(DriverRecord, AsyncNotifications)).count;
}

uint32_t Operation::GetSyncNotificationCount() {
  return RecordArrayAt(offsetof(DriverRecord, SyncNotifications)).count;
}

const char* Operation::GetNotificationName(uint64_t index) {
  const Array sync = RecordArrayAt(offsetof(DriverRecord, SyncNotifications));
  if (index < sync.count) return ItemName(sync.elements + index * sizeof(RecordNotification));
  const Array async = RecordArrayAt(offsetof(DriverRecord, AsyncNotifications));
  if (index - sync.count >= async.count) return "";
  return ItemName(async.elements + (index - sync.count) * sizeof(RecordNotification));
}

}  // namespace Z::QB
