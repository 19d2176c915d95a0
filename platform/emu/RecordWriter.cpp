/*
 * Collects a record's fields in plain members and turns them into one byte block in a single pass.
 * The setters only store; Build starts a fresh layout each time, fills the fixed part, then
 * appends the value array and the notification array, each followed by the strings its items point
 * to. Positions are kept as offsets, because growing the block may move it.
 */
#include "platform/emu/RecordWriter.h"

#include <cstring>

#include "platform/emu/Bytes.h"

namespace Platform::Emu {
namespace {

constexpr size_t kFixedPart = 168;
constexpr size_t kValueItem = 16;
constexpr size_t kNotificationItem = 20;
enum : uint8_t { kTypeInt32 = 6, kTypeUInt32 = 7, kTypeUInt64 = 9, kTypeWString = 15 };

// The record's bytes while they grow; every part starts at an 8-byte boundary.
class Layout {
 public:
  Layout() : bytes_(kFixedPart, 0) {}

  template <typename T>
  void Put(size_t at, T value) {
    StoreAt<T>(bytes_.data() + at, value);
  }
  // Appends a counted array's header (the count, 4 unread bytes) and room for its elements;
  // where it starts.
  size_t Array(uint32_t count, size_t elementBytes) {
    // Rounds the end up to a multiple of 8: 206 becomes 208, while 168 stays. The resize may move
    // the storage, so a pointer from At must not be kept across this call.
    bytes_.resize((bytes_.size() + 7) & ~size_t{7});
    const size_t at = bytes_.size();
    bytes_.resize(at + 8 + elementBytes, 0);
    Put<uint32_t>(at, count);
    return at;
  }
  uint8_t* At(size_t offset) { return bytes_.data() + offset; }
  std::vector<uint8_t> Take() {
    Put<uint32_t>(8, static_cast<uint32_t>(bytes_.size()));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

RecordWriter::Value& RecordWriter::At(size_t index) {
  // Setting index 2 first makes three entries; 0 and 1 keep type 0 and are still written as items.
  if (values_.size() <= index) values_.resize(index + 1);
  return values_[index];
}

RecordWriter& RecordWriter::Int32(size_t index, int32_t value) {
  // The cast to uint32_t makes the widening zero-extend, so -1 is stored as 0x00000000FFFFFFFF.
  At(index) = Value{kTypeInt32, static_cast<uint32_t>(value), {}};
  return *this;
}

RecordWriter& RecordWriter::UInt32(size_t index, uint32_t value) {
  At(index) = Value{kTypeUInt32, value, {}};
  return *this;
}

RecordWriter& RecordWriter::UInt64(size_t index, uint64_t value) {
  At(index) = Value{kTypeUInt64, value, {}};
  return *this;
}

RecordWriter& RecordWriter::WString(size_t index, std::u16string_view text) {
  At(index) = Value{kTypeWString, 0, std::u16string(text)};
  return *this;
}

RecordWriter& RecordWriter::AsyncNotification(std::string name) {
  async_.push_back(std::move(name));
  return *this;
}

std::vector<uint8_t> RecordWriter::Build() const {
  Layout record;
  record.Put<uint32_t>(12, kind_);
  const uint32_t proto[4] = {0xFF000000u | 'Z' | ('N' << 8) | ('P' << 16), 0xFF000002u, 0xFF000002u, 0xFF000000u};
  std::memcpy(record.At(32), proto, sizeof proto);
  record.Put<uint32_t>(48, type_);
  record.Put<uint64_t>(56, class_);
  record.Put<uint64_t>(64, operation_);
  record.Put<uint32_t>(72, pid_);
  record.Put<uint32_t>(76, tid_);
  record.Put<uint64_t>(96, actions_);

  if (!values_.empty()) {
    const size_t array = record.Array(static_cast<uint32_t>(values_.size()), values_.size() * kValueItem);
    record.Put<uint32_t>(152, static_cast<uint32_t>(array));
    for (size_t i = 0; i < values_.size(); ++i) {
      const size_t item = array + 8 + i * kValueItem;
      const Value& value = values_[i];
      record.Put<uint8_t>(item, value.type);
      if (value.type != kTypeWString) {
        record.Put<uint64_t>(item + 8, value.bits);
        continue;
      }
      // The count leaves out the terminator, whose two bytes stay zero from the resize. For a lone
      // "ab" at index 0 the array is at 168, its item at 176 and the text at 192, so the item gets
      // offset 16.
      const size_t text = record.Array(static_cast<uint32_t>(value.text.size()), value.text.size() * 2 + 2);
      if (!value.text.empty()) std::memcpy(record.At(text + 8), value.text.data(), value.text.size() * 2);
      record.Put<uint32_t>(item + 8, static_cast<uint32_t>(text - item));
    }
  }
  if (!async_.empty()) {
    const size_t array = record.Array(static_cast<uint32_t>(async_.size()), async_.size() * kNotificationItem);
    record.Put<uint32_t>(160, static_cast<uint32_t>(array));
    for (size_t i = 0; i < async_.size(); ++i) {
      const size_t item = array + 8 + i * kNotificationItem;
      // With a single name and no values the array ends at 168 + 8 + 20 = 196, the name starts at
      // 200, and the item at 176 gets offset 24.
      const size_t name = record.Array(static_cast<uint32_t>(async_[i].size()), async_[i].size() + 1);
      std::memcpy(record.At(name + 8), async_[i].data(), async_[i].size());
      record.Put<uint32_t>(item + 16, static_cast<uint32_t>(name - item));
    }
  }
  return record.Take();
}

}  // namespace Platform::Emu
