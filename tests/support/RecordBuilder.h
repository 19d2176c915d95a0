#pragma once
// Driver records for tests, fuzz seeds and benchmarks, built from a short description the way
// the driver lays them out: the fixed part, then every array at an 8-byte boundary, offsets of
// the fixed part from the record's start and nested offsets from their item's start, every
// string with its zero terminator, the proto header with 0xFF top bytes, bytes 8-11 the size.
//
//   using TestSupport::RecordBuilder;
//   using TestSupport::TypedValue;
//   TestSupport::BuiltRecord start = RecordBuilder()
//       .Class(2).Id(1).Pre().Process(1234).Actions(1)
//       .ProcessPath(u"C:\\Windows\\explorer.exe")
//       .Value(TypedValue::UInt32(4321))                 // index 0
//       .ValueAt(3, TypedValue::WString(u"C:\\a.exe"))   // 1 and 2 stay "not set"
//       .Verdict({.action = 1})
//       .Condition({.name = "block-writes", .actions = 1, .verdict = 2, .id = 7})
//       .SyncNotification("Z.Tester#sync")
//       .Build();
//   Z::QB::Operation view(start.Record(), start.Size());
//
// Presets describe the records the kit reads most: ProcessStart, ImageLoad, ProcessStop. Every
// built record passes CheckDriverRecord; `at` tells where each part went, so a test can damage
// exactly one thing (start.Put<uint32_t>(start.at.processPath, 1000)), and VerdictAt reads a
// verdict item back after the kit wrote its answer into the record.
//
// Knobs for the edges: EmptyArrays() writes a header with count 0 for each array without
// items (instead of offset 0); Packed() drops the 8-byte alignment, so that the last string's
// terminator is the record's last byte; Unread(fill) fills every byte the kit never reads, to
// see that it stays so; SizeField and ProtoTopByte override what they say.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/DriverRecord.h"

namespace TestSupport {

// One typed value of a record: a scalar stored at byte 8, or the elements of the counted array
// its offset reaches.
struct TypedValue {
  uint8_t type = Z::QB::kTypeNotSet;
  uint64_t bits = 0;  // scalars: the bytes at 8-15
  std::vector<uint8_t> elements;  // arrays and strings: the element bytes, no terminator
  uint32_t count = 0;  // their count (characters, bytes, elements)
  bool absent = false;  // arrays and strings: nested offset 0

  static TypedValue Scalar(uint8_t type, uint64_t bits) { return TypedValue{type, bits, {}, 0, false}; }
  static TypedValue NotSet() { return Scalar(Z::QB::kTypeNotSet, 0); }
  static TypedValue Bool(bool v) { return Scalar(Z::QB::kTypeBool, v ? 1 : 0); }
  static TypedValue Int8(int8_t v) { return Scalar(Z::QB::kTypeInt8, static_cast<uint8_t>(v)); }
  static TypedValue UInt8(uint8_t v) { return Scalar(Z::QB::kTypeUInt8, v); }
  static TypedValue Int16(int16_t v) { return Scalar(Z::QB::kTypeInt16, static_cast<uint16_t>(v)); }
  static TypedValue UInt16(uint16_t v) { return Scalar(Z::QB::kTypeUInt16, v); }
  static TypedValue Int32(int32_t v) { return Scalar(Z::QB::kTypeInt32, static_cast<uint32_t>(v)); }
  static TypedValue UInt32(uint32_t v) { return Scalar(Z::QB::kTypeUInt32, v); }
  static TypedValue Int64(int64_t v) { return Scalar(Z::QB::kTypeInt64, static_cast<uint64_t>(v)); }
  static TypedValue UInt64(uint64_t v) { return Scalar(Z::QB::kTypeUInt64, v); }
  static TypedValue Float32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return Scalar(Z::QB::kTypeFloat32, b);
  }
  static TypedValue Float64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return Scalar(Z::QB::kTypeFloat64, b);
  }
  static TypedValue Char(char v) { return Scalar(Z::QB::kTypeChar, static_cast<uint8_t>(v)); }
  static TypedValue WChar(char16_t v) { return Scalar(Z::QB::kTypeWChar, v); }

  // Elements of any array code (14-28), `count` of them in `bytes`.
  static TypedValue Array(uint8_t type, const void* bytes, uint64_t size, uint32_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return TypedValue{type, 0, std::vector<uint8_t>(p, p + size), count, false};
  }
  template <typename E>
  static TypedValue Array(uint8_t type, const std::vector<E>& elements) {
    return Array(type, elements.data(), elements.size() * sizeof(E), static_cast<uint32_t>(elements.size()));
  }
  static TypedValue String(std::string_view text) {
    return Array(Z::QB::kTypeString, text.data(), text.size(), static_cast<uint32_t>(text.size()));
  }
  static TypedValue WString(std::u16string_view text) {
    return Array(Z::QB::kTypeWString, text.data(), text.size() * 2, static_cast<uint32_t>(text.size()));
  }
  static TypedValue Buffer(const std::vector<uint8_t>& bytes) { return Array(Z::QB::kTypeUInt8Array, bytes); }
  // An array or string code with nested offset 0.
  static TypedValue Absent(uint8_t type) { return TypedValue{type, 0, {}, 0, true}; }
};

struct VerdictItem {
  uint64_t action = 0;
  uint32_t result = Z::QB::kVerdictNone;
  uint32_t resultType = 0;
  uint32_t mode = 0;
  uint64_t condition = 0;
};

struct ConditionItem {
  std::optional<std::string> name;  // nullopt: offset 0
  uint64_t actions = 0;
  uint32_t mode = Z::QB::kModeProduction;
  uint32_t type = Z::QB::kConditionRule;
  uint32_t verdict = Z::QB::kVerdictNone;
  uint64_t id = 0;
};

// Where the parts of a built record lie, as offsets from its first byte (0: absent).
struct RecordPlaces {
  uint64_t processUid = 0, processPath = 0, verdicts = 0, testVerdicts = 0, values = 0;
  uint64_t conditions = 0, asyncNotifications = 0, syncNotifications = 0;
  std::vector<uint64_t> value;  // each typed value
  std::vector<uint64_t> valueData;  // the counted array each reaches (0 for scalars)
  std::vector<uint64_t> conditionName, asyncName, syncName;  // each name's counted array
};

struct BuiltRecord {
  std::vector<uint8_t> bytes;
  RecordPlaces at;

  const Z::QB::DriverRecord* Record() const { return reinterpret_cast<const Z::QB::DriverRecord*>(bytes.data()); }
  Z::QB::DriverRecord* Record() { return reinterpret_cast<Z::QB::DriverRecord*>(bytes.data()); }
  uint64_t Size() const { return bytes.size(); }
  template <typename T>
  void Put(uint64_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  template <typename T>
  T Get(uint64_t offset) const {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  // Verdict item i as the bytes hold it now, for tests of what the kit wrote back.
  VerdictItem VerdictAt(size_t i, bool test = false) const {
    const uint64_t item = (test ? at.testVerdicts : at.verdicts) + 8 + i * sizeof(Z::QB::RecordVerdict);
    return VerdictItem{Get<uint64_t>(item + 16), Get<uint32_t>(item + 24), Get<uint32_t>(item + 28),
                       Get<uint32_t>(item + 32), Get<uint64_t>(item + 40)};
  }
};

// The facts of a process-start record at the indexes its readers use; ProcessStart lays them out.
struct ProcessStartFacts {
  uint32_t creatorPid = 4;  // the record's ProcessID
  uint32_t pid = 1000;  // index 1
  uint32_t flags = 0;  // 2
  uint8_t signatureLevel = 0;  // 3
  int64_t fileId = 0x0001000000000123;  // 6
  int64_t usn = 0x4000;  // 7
  int64_t fileSize = 4096;  // 8
  uint32_t deviceType = 7;  // 9
  uint32_t fileSystem = 2;  // 10: NTFS
  uint32_t serial = 0x1234ABCD;  // 11
  std::u16string ntPath = u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe";  // 12
  std::u16string dosPath = u"C:\\Windows\\notepad.exe";  // 13
  std::vector<uint8_t> sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // 14: S-1-5-18
  std::u16string commandLine = u"notepad.exe C:\\notes.txt";  // 15
  std::u16string volumeGuid = u"\\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";  // 16
  int64_t startTime = 133000000000000000;  // 17: FILETIME units
  std::vector<uint8_t> puid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};  // 18
  int64_t scanId = 77;  // 32
  std::u16string creatorPath = u"C:\\Windows\\explorer.exe";  // ProcessPath
  std::vector<uint8_t> creatorPuid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};  // ProcessUID
};

// The facts of an image-load record at its readers' indexes.
struct ImageLoadFacts {
  uint32_t pid = 1000;  // the record's ProcessID
  uint32_t flags = 0;  // 1
  uint32_t fileSystem = 2;  // 2
  uint32_t deviceType = 7;  // 3
  uint32_t serial = 0x1234ABCD;  // 5
  int64_t fileSize = 8192;  // 6
  int64_t fileId = 0x0001000000000456;  // 7
  int64_t usn = 0x5000;  // 8
  uint8_t signatureLevel = 0;  // 9
  std::u16string ntPath = u"\\Device\\HarddiskVolume3\\Windows\\System32\\kernel32.dll";  // 10
  std::u16string volumeGuid = u"\\??\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}";  // 12
  int64_t scanId = 78;  // 15
  uint32_t zone = 0;  // 16
};

class RecordBuilder {
 public:
  RecordBuilder& Class(uint64_t v) { return Set(classId_, v); }
  RecordBuilder& Id(uint64_t v) { return Set(operationId_, v); }
  RecordBuilder& Type(uint32_t v) { return Set(operationType_, v); }
  RecordBuilder& Pre() { return Type(Z::QB::kOperationPre); }
  RecordBuilder& Post() { return Type(Z::QB::kOperationPost); }
  RecordBuilder& Trigger(uint32_t v) { return Set(trigger_, v); }
  RecordBuilder& Process(uint32_t v) { return Set(pid_, v); }
  RecordBuilder& Thread(uint32_t v) { return Set(tid_, v); }
  RecordBuilder& OperationUid(uint64_t v) { return Set(operationUid_, v); }
  RecordBuilder& Flags(uint64_t v) { return Set(flags_, v); }
  RecordBuilder& Actions(uint64_t v) { return Set(actions_, v); }
  RecordBuilder& Kind(uint32_t v) { return Set(kind_, v); }
  RecordBuilder& ProcessUid(std::vector<uint8_t> v) { return Set(processUid_, std::optional(std::move(v))); }
  RecordBuilder& ProcessPath(std::u16string v) { return Set(processPath_, std::optional(std::move(v))); }
  // Appends at the next index.
  RecordBuilder& Value(TypedValue v) {
    values_.push_back(std::move(v));
    return *this;
  }
  // Sets the value at an index, "not set" values filling any gap before it.
  RecordBuilder& ValueAt(size_t index, TypedValue v) {
    if (values_.size() <= index) values_.resize(index + 1, TypedValue::NotSet());
    values_[index] = std::move(v);
    return *this;
  }
  RecordBuilder& Verdict(VerdictItem v) { return Push(verdicts_, v); }
  RecordBuilder& TestVerdict(VerdictItem v) { return Push(testVerdicts_, v); }
  // One open verdict item for each bit of Actions, as the driver asks.
  RecordBuilder& VerdictPerAction() {
    for (int bit = 0; bit < 64; ++bit) {
      if (actions_ & (uint64_t{1} << bit)) verdicts_.push_back(VerdictItem{.action = uint64_t{1} << bit});
    }
    return *this;
  }
  RecordBuilder& Condition(ConditionItem v) { return Push(conditions_, std::move(v)); }
  RecordBuilder& SyncNotification(std::optional<std::string> name) { return Push(sync_, std::move(name)); }
  RecordBuilder& AsyncNotification(std::optional<std::string> name) { return Push(async_, std::move(name)); }

  RecordBuilder& EmptyArrays() { return Set(emptyArrays_, true); }
  RecordBuilder& Packed() { return Set(align_, uint64_t{1}); }
  RecordBuilder& Unread(uint8_t fill) { return Set(unread_, fill); }
  RecordBuilder& SizeField(uint32_t v) { return Set(sizeField_, std::optional(v)); }
  RecordBuilder& ProtoTopByte(uint8_t v) { return Set(protoTop_, v); }

  // A pre-operation process start with one open verdict for action 1 and the facts at their
  // indexes (the rest "not set").
  static RecordBuilder ProcessStart(const ProcessStartFacts& f = {}) {
    RecordBuilder b;
    b.Class(Z::QB::kClassProcess).Id(Z::QB::kProcessStart).Pre().Process(f.creatorPid).Thread(f.creatorPid + 4);
    b.OperationUid(0x0102030405060708).Actions(1).VerdictPerAction();
    b.ProcessPath(f.creatorPath).ProcessUid(f.creatorPuid);
    b.ValueAt(1, TypedValue::UInt32(f.pid));
    b.ValueAt(2, TypedValue::UInt32(f.flags));
    b.ValueAt(3, TypedValue::UInt8(f.signatureLevel));
    b.ValueAt(6, TypedValue::Int64(f.fileId));
    b.ValueAt(7, TypedValue::Int64(f.usn));
    b.ValueAt(8, TypedValue::Int64(f.fileSize));
    b.ValueAt(9, TypedValue::UInt32(f.deviceType));
    b.ValueAt(10, TypedValue::UInt32(f.fileSystem));
    b.ValueAt(11, TypedValue::UInt32(f.serial));
    b.ValueAt(12, TypedValue::WString(f.ntPath));
    b.ValueAt(13, TypedValue::WString(f.dosPath));
    b.ValueAt(14, TypedValue::Buffer(f.sid));
    b.ValueAt(15, TypedValue::WString(f.commandLine));
    b.ValueAt(16, TypedValue::WString(f.volumeGuid));
    b.ValueAt(17, TypedValue::Int64(f.startTime));
    b.ValueAt(18, TypedValue::Buffer(f.puid));
    b.ValueAt(32, TypedValue::Int64(f.scanId));
    return b;
  }

  // A pre-operation image load with one open verdict for action 1.
  static RecordBuilder ImageLoad(const ImageLoadFacts& f = {}) {
    RecordBuilder b;
    b.Class(Z::QB::kClassImage).Id(Z::QB::kImageLoad).Pre().Process(f.pid).Thread(f.pid + 4);
    b.OperationUid(0x1112131415161718).Actions(1).VerdictPerAction();
    b.ValueAt(1, TypedValue::UInt32(f.flags));
    b.ValueAt(2, TypedValue::UInt32(f.fileSystem));
    b.ValueAt(3, TypedValue::UInt32(f.deviceType));
    b.ValueAt(5, TypedValue::UInt32(f.serial));
    b.ValueAt(6, TypedValue::Int64(f.fileSize));
    b.ValueAt(7, TypedValue::Int64(f.fileId));
    b.ValueAt(8, TypedValue::Int64(f.usn));
    b.ValueAt(9, TypedValue::UInt8(f.signatureLevel));
    b.ValueAt(10, TypedValue::WString(f.ntPath));
    b.ValueAt(12, TypedValue::WString(f.volumeGuid));
    b.ValueAt(15, TypedValue::Int64(f.scanId));
    b.ValueAt(16, TypedValue::UInt32(f.zone));
    return b;
  }

  // A process-stop notification of that process.
  static RecordBuilder ProcessStop(uint32_t pid) {
    RecordBuilder b;
    return b.Class(Z::QB::kClassProcess).Id(Z::QB::kProcessStop).Post().Process(pid).Thread(pid + 4);
  }

  BuiltRecord Build() const {
    BuiltRecord out;
    std::vector<uint8_t>& b = out.bytes;
    RecordPlaces& at = out.at;
    b.assign(Z::QB::kDriverRecordFixedSize, unread_);
    Zero(b, 8, 8);  // size and kind
    Zero(b, 32, 76);  // proto header to ProcessUID
    Zero(b, 140, 28);  // ProcessPath to the end of the fixed part

    at.processUid = processUid_ ? Counted(b, processUid_->data(), processUid_->size(), processUid_->size(), 0)
                                : EmptyArray(b);
    at.processPath = processPath_ ? Counted(b, processPath_->data(), processPath_->size() * 2,
                                            processPath_->size(), 2)
                                  : EmptyArray(b);
    at.verdicts = Verdicts(b, verdicts_);
    at.testVerdicts = Verdicts(b, testVerdicts_);
    at.values = Values(b, at);
    at.conditions = Conditions(b, at.conditionName);
    at.asyncNotifications = Notifications(b, async_, at.asyncName);
    at.syncNotifications = Notifications(b, sync_, at.syncName);

    const uint32_t fields[] = {
        sizeField_.value_or(static_cast<uint32_t>(b.size())), kind_};
    std::memcpy(b.data() + 8, fields, sizeof fields);
    Z::Nano::ProtoHeader::Write(b.data() + 32);
    for (int i = 0; i < 4; ++i) b[32 + 4 * i + 3] = protoTop_;
    Put(b, 48, operationType_);
    Put(b, 52, trigger_);
    Put(b, 56, classId_);
    Put(b, 64, operationId_);
    Put(b, 72, pid_);
    Put(b, 76, tid_);
    Put(b, 80, operationUid_);
    Put(b, 88, flags_);
    Put(b, 96, actions_);
    const uint64_t offsets[] = {at.processUid, at.processPath, at.verdicts, at.testVerdicts, at.values,
                                at.conditions, at.asyncNotifications, at.syncNotifications};
    Put(b, 104, static_cast<uint32_t>(offsets[0]));
    for (int i = 1; i < 8; ++i) Put(b, 140 + 4 * (i - 1), static_cast<uint32_t>(offsets[i]));
    return out;
  }

 private:
  template <typename F, typename V>
  RecordBuilder& Set(F& field, V value) {
    field = std::move(value);
    return *this;
  }
  template <typename C, typename V>
  RecordBuilder& Push(C& list, V value) {
    list.push_back(std::move(value));
    return *this;
  }
  template <typename T>
  static void Put(std::vector<uint8_t>& b, uint64_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof value);
  }
  static void Zero(std::vector<uint8_t>& b, uint64_t at, uint64_t n) { std::memset(b.data() + at, 0, n); }

  // The offset of room for n bytes at the next boundary, the padding zero.
  uint64_t Reserve(std::vector<uint8_t>& b, uint64_t n) const {
    const uint64_t start = (b.size() + align_ - 1) / align_ * align_;
    b.resize(start + n, 0);
    return start;
  }
  // Items of n bytes each, their unread bytes filled.
  uint64_t Items(std::vector<uint8_t>& b, uint64_t count, uint64_t itemSize) const {
    const uint64_t start = Reserve(b, 8 + count * itemSize);
    Put(b, start, static_cast<uint32_t>(count));
    std::memset(b.data() + start + 4, unread_, 4);
    std::memset(b.data() + start + 8, unread_, count * itemSize);
    return start;
  }
  // A counted array of `count` elements in `size` bytes, then `terminator` zero bytes.
  uint64_t Counted(std::vector<uint8_t>& b, const void* data, uint64_t size, uint64_t count,
                   uint64_t terminator) const {
    const uint64_t start = Reserve(b, 8 + size + terminator);
    Put(b, start, static_cast<uint32_t>(count));
    std::memset(b.data() + start + 4, unread_, 4);
    if (size != 0) std::memcpy(b.data() + start + 8, data, size);
    return start;
  }
  uint64_t EmptyArray(std::vector<uint8_t>& b) const { return emptyArrays_ ? Counted(b, nullptr, 0, 0, 0) : 0; }
  // A name's counted array, or 0; written relative to the holder.
  uint64_t Name(std::vector<uint8_t>& b, uint64_t holder, const std::optional<std::string>& name) const {
    if (!name) return 0;
    const uint64_t at = Counted(b, name->data(), name->size(), name->size(), 1);
    Put(b, holder + 16, static_cast<uint32_t>(at - holder));
    return at;
  }

  uint64_t Verdicts(std::vector<uint8_t>& b, const std::vector<VerdictItem>& list) const {
    if (list.empty()) return EmptyArray(b);
    const uint64_t start = Items(b, list.size(), sizeof(Z::QB::RecordVerdict));
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t item = start + 8 + i * sizeof(Z::QB::RecordVerdict);
      const VerdictItem& v = list[i];
      Put(b, item + 16, v.action);
      Put(b, item + 24, v.result);
      Put(b, item + 28, v.resultType);
      Put(b, item + 32, v.mode);
      Put(b, item + 40, v.condition);
    }
    return start;
  }

  uint64_t Values(std::vector<uint8_t>& b, RecordPlaces& at) const {
    if (values_.empty()) return EmptyArray(b);
    const uint64_t start = Items(b, values_.size(), sizeof(Z::QB::RecordValue));
    for (size_t i = 0; i < values_.size(); ++i) {
      const uint64_t item = start + 8 + i * sizeof(Z::QB::RecordValue);
      const TypedValue& v = values_[i];
      at.value.push_back(item);
      b[item] = v.type;
      const uint32_t width = Z::QB::RecordValueElementWidth(v.type);
      if (width == 0 || v.type > Z::QB::kTypeLast) {
        Put(b, item + 8, v.bits);
        at.valueData.push_back(0);
        continue;
      }
      Put(b, item + 8, uint64_t{0});
      if (v.absent) {
        at.valueData.push_back(0);
        continue;
      }
      const bool text = v.type == Z::QB::kTypeString || v.type == Z::QB::kTypeWString;
      const uint64_t data = Counted(b, v.elements.data(), v.elements.size(), v.count, text ? width : 0);
      Put(b, item + 8, static_cast<uint32_t>(data - item));
      at.valueData.push_back(data);
    }
    return start;
  }

  uint64_t Conditions(std::vector<uint8_t>& b, std::vector<uint64_t>& names) const {
    if (conditions_.empty()) return EmptyArray(b);
    const uint64_t start = Items(b, conditions_.size(), sizeof(Z::QB::RecordCondition));
    for (size_t i = 0; i < conditions_.size(); ++i) {
      const uint64_t item = start + 8 + i * sizeof(Z::QB::RecordCondition);
      const ConditionItem& c = conditions_[i];
      Put(b, item + 16, uint32_t{0});
      Put(b, item + 24, c.actions);
      Put(b, item + 32, c.mode);
      Put(b, item + 36, c.type);
      Put(b, item + 40, c.verdict);
      Put(b, item + 48, c.id);
    }
    for (size_t i = 0; i < conditions_.size(); ++i) {
      names.push_back(Name(b, start + 8 + i * sizeof(Z::QB::RecordCondition), conditions_[i].name));
    }
    return start;
  }

  uint64_t Notifications(std::vector<uint8_t>& b, const std::vector<std::optional<std::string>>& list,
                         std::vector<uint64_t>& names) const {
    if (list.empty()) return EmptyArray(b);
    const uint64_t start = Items(b, list.size(), sizeof(Z::QB::RecordNotification));
    for (size_t i = 0; i < list.size(); ++i) Put(b, start + 8 + i * 20 + 16, uint32_t{0});
    for (size_t i = 0; i < list.size(); ++i) names.push_back(Name(b, start + 8 + i * 20, list[i]));
    return start;
  }

  uint64_t classId_ = 0, operationId_ = 0, operationUid_ = 0, flags_ = 0, actions_ = 0;
  uint32_t operationType_ = Z::QB::kOperationPre, trigger_ = 0, pid_ = 0, tid_ = 0, kind_ = 1;
  std::optional<std::vector<uint8_t>> processUid_;
  std::optional<std::u16string> processPath_;
  std::vector<TypedValue> values_;
  std::vector<VerdictItem> verdicts_, testVerdicts_;
  std::vector<ConditionItem> conditions_;
  std::vector<std::optional<std::string>> sync_, async_;
  bool emptyArrays_ = false;
  uint64_t align_ = 8;
  uint8_t unread_ = 0;
  uint8_t protoTop_ = 0xFF;
  std::optional<uint32_t> sizeField_;
};

}  // namespace TestSupport
