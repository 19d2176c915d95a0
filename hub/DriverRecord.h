#pragma once
// The operation record of the filter driver: one self-relative block that arrives in a driver
// message or an operation list, is checked once by CheckDriverRecord / ValidateDriverRecord and
// is then read in place (hub/Operation.h), its verdict items updated in place.
//
// Layout (little-endian, every width binding): a 168-byte fixed part, then variable data
// anywhere in the block, reached through u32 offsets. The offsets of the fixed part count from
// the record's first byte, the offsets inside items and typed values from that item's first
// byte; 0 means absent, which reads as empty. A counted array is {u32 count, 4 unread bytes,
// elements}; a narrow string has one zero byte and a wide string one zero u16 after its count
// characters. The structs below document the layout; readers load through memcpy, since a
// record need not be aligned.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hub/NanoProtoHeader.h"

namespace Z::QB {

// Operation types, as in the "operation_type" of rule conditions.
enum : uint32_t { kOperationPre = 1, kOperationPost = 2 };
// Verdict results, result types and modes of verdict and condition items.
enum : uint32_t { kVerdictNone = 0, kVerdictAllow = 1, kVerdictDeny = 2 };
enum : uint32_t { kVerdictByCondition = 1, kVerdictByKit = 2 };
enum : uint32_t { kModeTest = 1, kModeProduction = 2 };
// Condition types (the "type" of a rule).
enum : uint32_t {
  kConditionRule = 0,
  kConditionFilter = 1,
  kConditionNotification = 2,
  kConditionSyncNotification = 3,
  kConditionAsyncFilter = 4,
};
// Operation classes and ids the kit itself tests for.
enum : uint64_t { kClassProcess = 2, kClassImage = 8 };
enum : uint64_t { kProcessStart = 1, kProcessStop = 16, kImageLoad = 1 };

// Type codes of typed values; the value (or, from kString on, the u32 offset of a counted
// array) lies at byte 8.
enum RecordValueType : uint8_t {
  kTypeNotSet = 0,
  kTypeBool = 1,
  kTypeInt8 = 2,
  kTypeUInt8 = 3,
  kTypeInt16 = 4,
  kTypeUInt16 = 5,
  kTypeInt32 = 6,
  kTypeUInt32 = 7,
  kTypeInt64 = 8,
  kTypeUInt64 = 9,
  kTypeFloat32 = 10,
  kTypeFloat64 = 11,
  kTypeChar = 12,
  kTypeWChar = 13,
  kTypeString = 14,
  kTypeWString = 15,
  kTypeBoolArray = 16,
  kTypeInt8Array = 17,
  kTypeUInt8Array = 18,  // a byte buffer
  kTypeInt16Array = 19,
  kTypeUInt16Array = 20,
  kTypeInt32Array = 21,
  kTypeUInt32Array = 22,
  kTypeInt64Array = 23,
  kTypeUInt64Array = 24,
  kTypeFloat32Array = 25,
  kTypeFloat64Array = 26,
  kTypeCharArray = 27,
  kTypeWCharArray = 28,
  kTypeLast = 28,
};

// Bytes per element of what a typed value's offset reaches, by type code; 0 for the scalars.
inline constexpr uint8_t kRecordElementWidth[kTypeLast + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // scalars
    1, 2,                                      // string, wide string
    1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 2,     // arrays
};
inline uint32_t RecordValueElementWidth(uint8_t type) { return type <= kTypeLast ? kRecordElementWidth[type] : 0; }

struct RecordArray {
  uint32_t Count;  // elements: characters of a string, bytes, items
  uint8_t Unread4[4];
  // the elements follow from byte 8
};
static_assert(sizeof(RecordArray) == 8);

struct RecordVerdict {
  uint8_t Unread0[16];
  uint64_t ActionID;  // one bit of the record's Actions
  uint32_t VerdictResult;
  uint32_t VerdictResultType;
  uint32_t Mode;
  uint8_t Unread36[4];  // never read or written
  uint64_t ConditionID;  // 0 when none
};
static_assert(sizeof(RecordVerdict) == 48);

struct RecordCondition {
  uint8_t Unread0[16];
  uint32_t Name;  // narrow string: the filter name
  uint8_t Unread20[4];
  uint64_t Actions;
  uint32_t Mode;
  uint32_t ConditionType;
  uint32_t VerdictResult;
  uint8_t Unread44[4];
  uint64_t ConditionID;
};
static_assert(sizeof(RecordCondition) == 56);

struct RecordNotification {
  uint8_t Unread0[16];
  uint32_t Name;  // narrow string: the notification name
};
static_assert(sizeof(RecordNotification) == 20);

struct RecordValue {
  uint8_t Type;  // RecordValueType
  uint8_t Unread1[7];
  uint8_t Value[8];
};
static_assert(sizeof(RecordValue) == 16);

struct DriverRecord {
  uint8_t Unread0[8];
  uint32_t Size;  // the whole record, as the port client hands it on
  uint32_t Kind;  // message kind, the port client's business
  uint8_t Unread16[16];
  Nano::ProtoHeader Proto;
  uint32_t OperationType;
  uint32_t TriggerEventOrLog;
  uint64_t OperationClassID;
  uint64_t OperationID;
  uint32_t ProcessID;
  uint32_t ThreadID;
  uint64_t OperationUID;
  uint64_t OperationFlags;
  uint64_t Actions;
  uint32_t ProcessUID;  // byte array
  uint8_t Unread108[32];
  uint32_t ProcessPath;  // wide string
  uint32_t Verdicts;  // RecordVerdict items
  uint32_t TestVerdicts;  // RecordVerdict items
  uint32_t Values;  // RecordValue items
  uint32_t Conditions;  // RecordCondition items
  uint32_t AsyncNotifications;  // RecordNotification items
  uint32_t SyncNotifications;  // RecordNotification items
};
static_assert(sizeof(DriverRecord) == 168);
static_assert(offsetof(DriverRecord, Proto) == 32 && offsetof(DriverRecord, OperationType) == 48);
static_assert(offsetof(DriverRecord, ProcessUID) == 104 && offsetof(DriverRecord, ProcessPath) == 140);
static_assert(offsetof(DriverRecord, SyncNotifications) == 164);

inline constexpr uint64_t kDriverRecordFixedSize = sizeof(DriverRecord);

// A little-endian field of a record at any alignment.
template <typename T>
inline T LoadField(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// True when the record at `record` lies inside [base, base + size) with everything its offsets
// reach: arrays, items, nested strings and arrays, and the zero terminator of every string the
// readers hand out as text. Every test is made without overflow. The proto header is the
// caller's to check.
bool ValidateDriverRecord(const DriverRecord* record, const void* base, uint64_t size);

// The check every record from the driver passes before anything reads it: at least 168 bytes,
// a record size (bytes 8-11) of at least 168 that does not claim more than the `received`
// bytes, the proto header, then ValidateDriverRecord over the record's own size. On success
// `recordSize` (when given) is that size.
bool CheckDriverRecord(const void* bytes, uint64_t received, uint64_t* recordSize);

// A counted array of a checked record, reached by `offset` from `holder` (the record for its
// fixed fields, the item for nested ones): no elements when absent or empty.
struct CheckedArray {
  uint32_t count = 0;
  const uint8_t* elements = nullptr;
};
inline CheckedArray CheckedArrayAt(const void* holder, uint32_t offset) {
  if (offset == 0) return {};
  const uint8_t* at = static_cast<const uint8_t*>(holder) + offset;
  const uint32_t count = LoadField<uint32_t>(at);
  return {count, count != 0 ? at + sizeof(RecordArray) : nullptr};
}

// A record and the size it may be read in: the one place that bounds every offset followed
// through a record that need not have passed the check (the operation view, the operation
// functions), and the record check itself. Every test is made without overflow.
struct RecordBounds {
  const uint8_t* base = nullptr;
  uint64_t size = 0;

  // Whether the fixed part can be read.
  bool HoldsFixedPart() const { return base != nullptr && size >= kDriverRecordFixedSize; }

  // The counted array that `offset` reaches from `holder` (a byte of the record): its header,
  // `width`-byte elements and, when `terminated`, a zero terminator of one element. False when
  // any of it lies outside the record; offset 0 is the absent array, count 0.
  bool Array(const uint8_t* holder, uint32_t offset, uint64_t width, bool terminated, CheckedArray& out) const {
    out = {};
    if (offset == 0) return true;
    if (base == nullptr || holder < base) return false;
    const uint64_t from = static_cast<uint64_t>(holder - base);
    if (from > size || offset > size - from) return false;
    const uint64_t at = from + offset;
    if (size - at < sizeof(RecordArray)) return false;
    const uint32_t count = LoadField<uint32_t>(base + at);
    if (count == 0) return true;
    const uint64_t elements = at + sizeof(RecordArray);
    const uint64_t body = uint64_t{count} * width;  // at most 48 * (2^32 - 1): no overflow
    if (size - elements < body + (terminated ? width : 0)) return false;
    for (uint64_t i = 0; terminated && i < width; ++i) {
      if (base[elements + body + i] != 0) return false;
    }
    out = {count, base + elements};
    return true;
  }

  // The same, empty when it does not fit.
  CheckedArray ArrayAt(const uint8_t* holder, uint32_t offset, uint64_t width, bool terminated) const {
    CheckedArray found;
    return Array(holder, offset, width, terminated, found) ? found : CheckedArray{};
  }

  // What the typed value at `item` reaches: elements of its type's width, a text with its
  // terminator; empty for a scalar or an unknown code.
  CheckedArray ValueArray(const uint8_t* item) const {
    const uint8_t type = item[offsetof(RecordValue, Type)];
    const uint32_t width = RecordValueElementWidth(type);
    if (width == 0) return {};
    const bool text = type == kTypeString || type == kTypeWString;
    return ArrayAt(item, LoadField<uint32_t>(item + offsetof(RecordValue, Value)), width, text);
  }

  // The array of a fixed field (a DriverRecord offset); empty without the fixed part.
  CheckedArray FieldArray(size_t field, uint64_t width, bool terminated) const {
    if (!HoldsFixedPart()) return {};
    return ArrayAt(base, LoadField<uint32_t>(base + field), width, terminated);
  }
};

}  // namespace Z::QB
