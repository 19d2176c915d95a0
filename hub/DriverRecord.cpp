#include "hub/DriverRecord.h"

namespace Z::QB {
namespace {

// Element widths of what typed values reach, by type code.
constexpr uint8_t kElementWidth[kTypeLast + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // scalars
    1, 2,                                      // string, wide string
    1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 2,     // arrays
};

// Whether `length` bytes from distance `at` fit in n bytes; `at` itself may lie past n.
inline bool Fits(uint64_t at, uint64_t length, uint64_t n) { return at <= n && length <= n - at; }

// One bounded buffer and the checks of the counted arrays in it. Distances count from base.
class Bounds {
 public:
  Bounds(const uint8_t* base, uint64_t size) : base_(base), n_(size) {}

  // The counted array that `offset` reaches from the holder at distance `holder` (which lies
  // inside the buffer): its header, `width`-byte elements and, for a string, a zero terminator
  // of one element. On success `count` and `elements` (a distance) describe it; offset 0 is the
  // absent array, count 0.
  bool Array(uint64_t holder, uint32_t offset, uint64_t width, bool terminated, uint32_t& count,
             uint64_t& elements) const {
    count = 0;
    elements = 0;
    if (offset == 0) return true;
    if (offset > n_ - holder) return false;
    const uint64_t at = holder + offset;
    if (!Fits(at, sizeof(RecordArray), n_)) return false;
    count = LoadField<uint32_t>(base_ + at);
    elements = at + sizeof(RecordArray);
    if (count == 0) return true;
    const uint64_t body = uint64_t{count} * width;  // at most 8 * (2^32 - 1): no overflow
    if (!Fits(elements, body + (terminated ? width : 0), n_)) return false;
    return !terminated || IsZero(elements + body, width);
  }

  // An array whose elements are not looked at further.
  bool Array(uint64_t holder, uint32_t offset, uint64_t width, bool terminated) const {
    uint32_t count;
    uint64_t elements;
    return Array(holder, offset, width, terminated, count, elements);
  }

  // Items that each hold a narrow name at byte 16 (conditions, notifications).
  bool NamedItems(uint64_t holder, uint32_t offset, uint64_t itemSize) const {
    uint32_t count;
    uint64_t items;
    if (!Array(holder, offset, itemSize, false, count, items)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t item = items + i * itemSize;
      if (!Array(item, LoadField<uint32_t>(base_ + item + 16), 1, true)) return false;
    }
    return true;
  }

  bool Values(uint64_t holder, uint32_t offset) const {
    uint32_t count;
    uint64_t items;
    if (!Array(holder, offset, sizeof(RecordValue), false, count, items)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t item = items + uint64_t{i} * sizeof(RecordValue);
      const uint8_t type = base_[item];
      if (type > kTypeLast) return false;
      const uint32_t width = kElementWidth[type];
      if (width == 0) continue;
      const bool terminated = type == kTypeString || type == kTypeWString;
      if (!Array(item, LoadField<uint32_t>(base_ + item + 8), width, terminated)) return false;
    }
    return true;
  }

  uint32_t Field(uint64_t record, size_t offset) const { return LoadField<uint32_t>(base_ + record + offset); }

 private:
  bool IsZero(uint64_t at, uint64_t width) const {
    for (uint64_t i = 0; i < width; ++i) {
      if (base_[at + i] != 0) return false;
    }
    return true;
  }

  const uint8_t* base_;
  uint64_t n_;
};

}  // namespace

uint32_t RecordValueElementWidth(uint8_t type) { return type <= kTypeLast ? kElementWidth[type] : 0; }

bool ValidateDriverRecord(const DriverRecord* record, const void* base, uint64_t size) {
  const auto r = reinterpret_cast<uintptr_t>(record);
  const auto b = reinterpret_cast<uintptr_t>(base);
  if (base == nullptr || size < kDriverRecordFixedSize || r < b) return false;
  const uint64_t d = r - b;
  if (d > size - kDriverRecordFixedSize) return false;

  const Bounds bounds(static_cast<const uint8_t*>(base), size);
  return bounds.Array(d, bounds.Field(d, offsetof(DriverRecord, ProcessUID)), 1, false) &&
         bounds.Array(d, bounds.Field(d, offsetof(DriverRecord, ProcessPath)), 2, true) &&
         bounds.Array(d, bounds.Field(d, offsetof(DriverRecord, Verdicts)), sizeof(RecordVerdict), false) &&
         bounds.Array(d, bounds.Field(d, offsetof(DriverRecord, TestVerdicts)), sizeof(RecordVerdict), false) &&
         bounds.Values(d, bounds.Field(d, offsetof(DriverRecord, Values))) &&
         bounds.NamedItems(d, bounds.Field(d, offsetof(DriverRecord, Conditions)), sizeof(RecordCondition)) &&
         bounds.NamedItems(d, bounds.Field(d, offsetof(DriverRecord, AsyncNotifications)),
                           sizeof(RecordNotification)) &&
         bounds.NamedItems(d, bounds.Field(d, offsetof(DriverRecord, SyncNotifications)),
                           sizeof(RecordNotification));
}

bool CheckDriverRecord(const void* bytes, uint64_t received, uint64_t* recordSize) {
  if (bytes == nullptr || received < kDriverRecordFixedSize) return false;
  const auto* record = static_cast<const DriverRecord*>(bytes);
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  const uint32_t size = LoadField<uint32_t>(at + offsetof(DriverRecord, Size));
  if (size < kDriverRecordFixedSize || size > received) return false;
  if (!Nano::ProtoHeader::Matches(at + offsetof(DriverRecord, Proto))) return false;
  if (!ValidateDriverRecord(record, bytes, size)) return false;
  if (recordSize != nullptr) *recordSize = size;
  return true;
}

}  // namespace Z::QB
