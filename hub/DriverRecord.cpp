/*
 * Checks a driver record before others read it in place. CheckDriverRecord tests the claimed size
 * and the proto header, then ValidateDriverRecord follows the offsets of the fixed part through
 * Bounds, which leaves the arithmetic to RecordBounds. Arrays whose items hold offsets themselves
 * are walked item by item, and the first range that does not fit rejects the whole record.
 */
#include "hub/DriverRecord.h"

namespace Z::QB {
namespace {

// One bounded buffer and the checks of the counted arrays in it. Distances count from base.
class Bounds {
 public:
  Bounds(const uint8_t* base, uint64_t size) : bounds_{base, size} {}

  // The counted array that `offset` reaches from the holder at distance `holder` (which lies
  // inside the buffer), as RecordBounds::Array bounds it. On success `count` and `elements` (a
  // distance) describe it.
  bool Array(uint64_t holder, uint32_t offset, uint64_t width, bool terminated, uint32_t& count,
             uint64_t& elements) const {
    CheckedArray found;
    if (!bounds_.Array(bounds_.base + holder, offset, width, terminated, found)) return false;
    count = found.count;
    // An absent or empty array has no elements pointer; distance 0 stands in for it, and with
    // count 0 the callers' loops never use it.
    elements = found.elements != nullptr ? static_cast<uint64_t>(found.elements - bounds_.base) : 0;
    return true;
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
      // The name offset counts from the item, not from the record: an item at 400 with offset 56
      // has its name's count at 456. Reading byte 16 is in bounds because the whole item array was
      // checked above.
      if (!Array(item, LoadField<uint32_t>(bounds_.base + item + 16), 1, true)) return false;
    }
    return true;
  }

  bool Values(uint64_t holder, uint32_t offset) const {
    uint32_t count;
    uint64_t items;
    if (!Array(holder, offset, sizeof(RecordValue), false, count, items)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t item = items + uint64_t{i} * sizeof(RecordValue);
      const uint8_t type = bounds_.base[item];
      // An unknown type code rejects the record, as its width could not be known.
      if (type > kTypeLast) return false;
      const uint32_t width = kRecordElementWidth[type];
      // A scalar lies in the item itself, so there is no offset to follow.
      if (width == 0) continue;
      const bool terminated = type == kTypeString || type == kTypeWString;
      // A wide string of 3 characters needs 8 bytes of header, 6 of text and 2 of terminator, 16
      // in all.
      if (!Array(item, LoadField<uint32_t>(bounds_.base + item + 8), width, terminated)) return false;
    }
    return true;
  }

  // Makes no check of its own: the caller must have shown that the fixed part at `record` fits.
  uint32_t Field(uint64_t record, size_t offset) const {
    return LoadField<uint32_t>(bounds_.base + record + offset);
  }

 private:
  RecordBounds bounds_;
};

}  // namespace

bool ValidateDriverRecord(const DriverRecord* record, const void* base, uint64_t size) {
  const auto r = reinterpret_cast<uintptr_t>(record);
  const auto b = reinterpret_cast<uintptr_t>(base);
  // These tests come first so that neither subtraction below can wrap. With a size of 200 the
  // record may start at distance 32 at most.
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
  // Bounded by the record's own size, not by `received`: an offset into bytes that arrived after
  // the record fails.
  if (!ValidateDriverRecord(record, bytes, size)) return false;
  if (recordSize != nullptr) *recordSize = size;
  return true;
}

}  // namespace Z::QB
