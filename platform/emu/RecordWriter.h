#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Driver records as the emulated driver lays them out for the kit: the 168-byte fixed part,
// then every array at an 8-byte boundary, offsets of the fixed part counted from the record's
// start and nested ones from their item's, strings with their zero terminators, the proto
// header with 0xFF top bytes and bytes 8-11 the record's size.
//
//   std::vector<uint8_t> record = RecordWriter().Kind(8).Class(1).Id(2).Post().Actions(2)
//       .WString(2, u"\\Device\\HarddiskVolume3\\Program Files")
//       .AsyncNotification("Z.QB.ShortName").Build();
namespace Platform::Emu {

class RecordWriter {
 public:
  RecordWriter& Kind(uint32_t kind) { return Set(kind_, kind); }
  RecordWriter& Class(uint64_t id) { return Set(class_, id); }
  RecordWriter& Id(uint64_t id) { return Set(operation_, id); }
  RecordWriter& Post() { return Set(type_, 2u); }
  RecordWriter& Process(uint32_t pid) { return Set(pid_, pid); }
  RecordWriter& Thread(uint32_t tid) { return Set(tid_, tid); }
  RecordWriter& Actions(uint64_t actions) { return Set(actions_, actions); }

  // Typed values at their indexes; an index left out stays "not set".
  RecordWriter& Int32(size_t index, int32_t value);
  RecordWriter& UInt32(size_t index, uint32_t value);
  RecordWriter& UInt64(size_t index, uint64_t value);
  RecordWriter& WString(size_t index, std::u16string_view text);

  RecordWriter& AsyncNotification(std::string name);

  std::vector<uint8_t> Build() const;

 private:
  struct Value {
    uint8_t type = 0;
    uint64_t bits = 0;
    std::u16string text;
  };

  template <typename T, typename V>
  RecordWriter& Set(T& field, V value) {
    field = static_cast<T>(value);
    return *this;
  }
  Value& At(size_t index);

  uint32_t kind_ = 0;
  uint32_t type_ = 1;
  uint64_t class_ = 0;
  uint64_t operation_ = 0;
  uint32_t pid_ = 0;
  uint32_t tid_ = 0;
  uint64_t actions_ = 0;
  std::vector<Value> values_;
  std::vector<std::string> async_;
};

}  // namespace Platform::Emu
