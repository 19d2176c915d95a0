/*
 * Gives typed read access to one raw driver record without copying it. The constructor and Assign
 * first settle what may be read (bounds_) and then locate the typed values from it, so that order
 * matters. The getters then go one of three ways: Field for fixed fields, a counted array looked
 * up through bounds_ for items and texts, or ValueOf for a typed value. Anything absent, out of
 * range or of another type comes back as 0, an empty text, no elements or status 16.
 */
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
  // The output needs 2 * count + 1 characters: 17 for the 8-byte operation UID and 33 for the
  // 16-byte process UID, which are the sizes of the two member buffers.
  out[2 * count] = '\0';
}

// Only a record that holds its fixed part is read at all.
RecordBounds BoundsOf(const DriverRecord* record, uint64_t size) {
  const RecordBounds bounds{reinterpret_cast<const uint8_t*>(record), size};
  // Handing back empty bounds here lets the getters skip a length test of their own: they find no
  // fixed part and no arrays.
  return bounds.HoldsFixedPart() ? bounds : RecordBounds{};
}

constexpr uint64_t kVerdictSize = sizeof(RecordVerdict);
constexpr uint64_t kConditionSize = sizeof(RecordCondition);
constexpr uint64_t kNotificationSize = sizeof(RecordNotification);

}  // namespace

Operation::Operation(const DriverRecord* record, uint64_t size)
    : size_(size), record_(reinterpret_cast<const uint8_t*>(record)), bounds_(BoundsOf(record, size)),
      timestamp_(Now()) {
  values_ = bounds_.FieldArray(offsetof(DriverRecord, Values), sizeof(RecordValue), false);
}

void Operation::Assign(const DriverRecord* record, uint64_t size, uint64_t timestamp) {
  size_ = size;
  record_ = reinterpret_cast<const uint8_t*>(record);
  bounds_ = BoundsOf(record, size);
  timestamp_ = timestamp;
  // Must follow the new bounds_, since the values are located through them. A stale values_ would
  // keep pointing into the previous record.
  values_ = bounds_.FieldArray(offsetof(DriverRecord, Values), sizeof(RecordValue), false);
  // Clearing the first character is enough, because the UID getters take an empty text as the sign
  // that it has not been made yet.
  operationUid_[0] = '\0';
  processUid_[0] = '\0';
}

// Local calendar time put back through mktime is the current UTC time again, so the clock is
// read directly: the same value without the runtime's time-zone lock on every view.
uint64_t Operation::Now() {
  Platform::FILETIME now;
  Platform::GetSystemTimeAsFileTime(&now);
  // A FILETIME counts 100-nanosecond steps since 1601. Dividing by 10000 gives milliseconds, and
  // the subtracted constant is the span from 1601 to 1970, so 116444736000000000 becomes 0.
  return Platform::FileTimeValue(now) / 10000 - 11644473600000ull;
}

const uint8_t* Operation::ValueOf(uint64_t index, uint8_t type) const {
  if (index >= values_.count) return nullptr;
  const uint8_t* value = values_.elements + index * sizeof(RecordValue);
  // The first byte of a typed value is its type code. Asking with the wrong code gives null, which
  // the callers turn into 0 or an empty result instead of reinterpreting the bytes.
  return value[0] == type ? value : nullptr;
}

CheckedArray Operation::ValueArray(uint64_t index, uint8_t type) const {
  const uint8_t* value = ValueOf(index, type);
  return value != nullptr ? bounds_.ValueArray(value) : CheckedArray{};
}

uint32_t Operation::VerdictAt(size_t field, uint64_t index, OperationVerdict* out) const {
  const CheckedArray items = bounds_.FieldArray(field, kVerdictSize, false);
  // On 16 the caller's structure is left untouched.
  if (index >= items.count) return 16;
  const uint8_t* item = items.elements + index * kVerdictSize;
  out->ActionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ActionID));
  out->VerdictResult = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResult));
  out->VerdictResultType = LoadField<uint32_t>(item + offsetof(RecordVerdict, VerdictResultType));
  out->Mode = LoadField<uint32_t>(item + offsetof(RecordVerdict, Mode));
  out->ConditionID = LoadField<uint64_t>(item + offsetof(RecordVerdict, ConditionID));
  return 0;
}

const char* Operation::ItemName(const uint8_t* item) const {
  // Both item kinds keep their name's offset at byte 16.
  static_assert(offsetof(RecordCondition, Name) == 16 && offsetof(RecordNotification, Name) == 16);
  // The name's offset counts from the item itself and not from the start of the record, so the
  // item address is the base of the lookup.
  const CheckedArray name = bounds_.ArrayAt(item, LoadField<uint32_t>(item + 16), 1, true);
  return name.count != 0 ? reinterpret_cast<const char*>(name.elements) : "";
}

const WChar* Operation::GetProcessPath() {
  // Null is kept for a view without a record. A record that is too short or has no path gives an
  // empty wide text instead.
  if (record_ == nullptr) return nullptr;
  const CheckedArray path = bounds_.FieldArray(offsetof(DriverRecord, ProcessPath), 2, true);
  return path.count != 0 ? reinterpret_cast<const WChar*>(path.elements) : kEmptyWide;
}

const char* Operation::GetOperationUid() {
  // The text is made once and then reused. The bytes are written in memory order, so on a
  // little-endian machine a UID of 1 reads 0100000000000000.
  if (operationUid_[0] == '\0' && bounds_.HoldsFixedPart()) {
    Hex(bounds_.base + offsetof(DriverRecord, OperationUID), 8, operationUid_);
  }
  return operationUid_;
}

const char* Operation::GetProcessUid() {
  if (processUid_[0] == '\0') {
    const CheckedArray uid = bounds_.FieldArray(offsetof(DriverRecord, ProcessUID), 1, false);
    // Only a UID of exactly 16 bytes is turned into text, which is what processUid_ has room for.
    // With another length the text stays empty and the lookup is repeated on the next call.
    if (uid.count == 16) Hex(uid.elements, 16, processUid_);
  }
  return processUid_;
}

uint32_t Operation::GetOperationType() { return Field<uint32_t>(offsetof(DriverRecord, OperationType)); }

uint32_t Operation::GetTriggerEventOrLog() { return Field<uint32_t>(offsetof(DriverRecord, TriggerEventOrLog)); }

uint64_t Operation::GetOperationClassId() { return Field<uint64_t>(offsetof(DriverRecord, OperationClassID)); }

uint64_t Operation::GetOperationId() { return Field<uint64_t>(offsetof(DriverRecord, OperationID)); }

uint32_t Operation::GetProcessId() { return Field<uint32_t>(offsetof(DriverRecord, ProcessID)); }

uint32_t Operation::GetThreadId() { return Field<uint32_t>(offsetof(DriverRecord, ThreadID)); }

uint64_t Operation::GetActions() { return Field<uint64_t>(offsetof(DriverRecord, Actions)); }

uint32_t Operation::GetVerdictCount() {
  // Looked up again on each call, unlike the typed values, which are found once per record.
  return bounds_.FieldArray(offsetof(DriverRecord, Verdicts), kVerdictSize, false).count;
}

uint32_t Operation::GetVerdict(uint64_t index, OperationVerdict* out) {
  return VerdictAt(offsetof(DriverRecord, Verdicts), index, out);
}

uint32_t Operation::GetTestVerdictCount() {
  return bounds_.FieldArray(offsetof(DriverRecord, TestVerdicts), kVerdictSize, false).count;
}

uint32_t Operation::GetTestVerdict(uint64_t index, OperationVerdict* out) {
  return VerdictAt(offsetof(DriverRecord, TestVerdicts), index, out);
}

uint32_t Operation::GetValueCount() { return values_.count; }

uint32_t Operation::ValueType(uint64_t index) {
  if (index >= values_.count) return kValueInvalid;
  const uint8_t type = values_.elements[index * sizeof(RecordValue)];
  // The test against kTypeLast keeps an unknown code from reading past the table.
  return type <= kTypeLast ? kValueTypes[type] : uint32_t{kValueInvalid};
}

// These getters demand the exact type code: GetValueInt32 on a value stored as kTypeUInt32 answers
// 0. A caller that must tell a real 0 from a mismatch has to ask ValueType first.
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
  const CheckedArray text = ValueArray(index, kTypeString);
  // The text is not copied, so the pointer is good only as long as the record is. A missing text
  // and an empty one look the same.
  return text.count != 0 ? reinterpret_cast<const char*>(text.elements) : "";
}

uint32_t Operation::GetValueStringLength(uint64_t index) { return ValueArray(index, kTypeString).count; }

const WChar* Operation::GetValueWString(uint64_t index) {
  const CheckedArray text = ValueArray(index, kTypeWString);
  return text.count != 0 ? reinterpret_cast<const WChar*>(text.elements) : kEmptyWide;
}

uint32_t Operation::GetValueWStringLength(uint64_t index) { return ValueArray(index, kTypeWString).count; }

const uint8_t* Operation::GetValueBuffer(uint64_t index) { return ValueArray(index, kTypeUInt8Array).elements; }

uint32_t Operation::GetValueBufferSize(uint64_t index) { return ValueArray(index, kTypeUInt8Array).count; }

uint32_t Operation::GetFilterCount() {
  return bounds_.FieldArray(offsetof(DriverRecord, Conditions), kConditionSize, false).count;
}

const char* Operation::GetFilterName(uint64_t index) {
  const CheckedArray conditions = bounds_.FieldArray(offsetof(DriverRecord, Conditions), kConditionSize, false);
  // The index must be checked before the item address is formed, since ItemName reads from the
  // item at once.
  if (index >= conditions.count) return "";
  return ItemName(conditions.elements + index * kConditionSize);
}

uint32_t Operation::GetAsyncNotificationCount() {
  return bounds_.FieldArray(offsetof(DriverRecord, AsyncNotifications), kNotificationSize, false).count;
}

uint32_t Operation::GetSyncNotificationCount() {
  return bounds_.FieldArray(offsetof(DriverRecord, SyncNotifications), kNotificationSize, false).count;
}

// One index runs over both lists, synchronous names first. With 2 synchronous and 3 asynchronous
// items, index 3 is asynchronous item 1 and index 5 gives an empty text.
// OperationManager::OnNotification relies on this order to choose the switch for each name.
const char* Operation::GetNotificationName(uint64_t index) {
  const CheckedArray sync = bounds_.FieldArray(offsetof(DriverRecord, SyncNotifications), kNotificationSize, false);
  if (index < sync.count) return ItemName(sync.elements + index * kNotificationSize);
  const CheckedArray async =
      bounds_.FieldArray(offsetof(DriverRecord, AsyncNotifications), kNotificationSize, false);
  // The subtraction cannot wrap, because an index below sync.count has already returned.
  if (index - sync.count >= async.count) return "";
  return ItemName(async.elements + (index - sync.count) * kNotificationSize);
}

}  // namespace Z::QB
