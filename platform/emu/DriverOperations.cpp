/*
 * Turns a reported operation into one flat byte record, has conditions matched against it,
 * delivers it and reads the answer back into a report. The record grows in stages: the constructor
 * lays out the fixed part, the verdict items and the values, matching reads those bytes,
 * Conditions appends what matched, and Finish stamps the size and gives the buffer away. Arrays
 * are appended at the end and reached through offsets stored earlier, so growth leaves offsets
 * already written valid. After delivery, a process start that was let through leaves its record
 * with DriverConditions, and a process stop removes it.
 */
#include <bit>
#include <cstring>

#include "platform/emu/Bytes.h"
#include "platform/emu/DriverConditions.h"
#include "platform/emu/DriverOperation.h"
#include "platform/emu/FilterDriver.h"

// The driver's side of an operation: the record it builds, the conditions it lists in it, and
// what it makes of the kit's answer.
namespace Platform::Emu {
namespace {

// The last fixed field is the u32 at offset 164, which ends exactly at 168, where the first
// appended array can begin.
constexpr size_t kFixedPart = 168;
constexpr size_t kVerdictItem = 48;
constexpr size_t kConditionItem = 56;
// Not a multiple of 8: the second item starts 28 bytes into the array, so its name offset is
// aligned to 4 bytes only.
constexpr size_t kNotificationItem = 20;
constexpr size_t kValueItem = 16;
constexpr uint32_t kPre = 1;
constexpr uint32_t kPost = 2;
constexpr uint64_t kClassFile = 1;
constexpr uint64_t kClassProcess = 2;
constexpr uint64_t kClassRegistry = 4;
constexpr uint64_t kClassImage = 8;
constexpr uint64_t kProcessStart = 1;
constexpr uint64_t kProcessStop = 16;
constexpr uint32_t kDeny = 2;
constexpr uint32_t kTestMode = 1;
constexpr uint32_t kTypeNotification = 2;
constexpr uint32_t kTypeSyncNotification = 3;

// Bytes per element of the string and array value codes 14-28 (0 for the scalars).
uint32_t ElementWidth(uint8_t type) {
  // Values uses the result only to tell arrays from scalars; a code missing here would have its
  // elements dropped and its bits stored instead.
  switch (type) {
    case 14: case 16: case 17: case 18: case 27: return 1;
    case 15: case 19: case 20: case 28: return 2;
    case 21: case 22: case 25: return 4;
    case 23: case 24: case 26: return 8;
    default: return 0;
  }
}

// The family's scan kind: 1 file (5 on the low-priority port), 2 registry, 3 image, 4 process.
uint32_t ScanKind(const DriverOperation& operation) {
  switch (operation.operationClass) {
    case kClassProcess: return 4;
    case kClassRegistry: return 2;
    case kClassImage: return 3;
    default: return operation.lowPriority ? 5 : 1;
  }
}

uint32_t KindOf(const DriverOperation& operation) {
  // The log kind wins over the post flag. Otherwise a post-operation is its scan kind plus 7: a
  // file write gives 1 before and 8 after the fact, on the low-priority port 5 and 12.
  if (operation.logOnly) return 15;
  return operation.post ? 7 + ScanKind(operation) : ScanKind(operation);
}

// The puid a process start gets when none is given: its pid, spread over 16 bytes.
std::vector<uint8_t> PuidOf(uint32_t pid) {
  // The result depends on the pid alone, so a start and a stop that both give no puid agree on it.
  // On a little-endian machine pid 1000 becomes E8 03 00 00 followed by twelve E0 bytes.
  std::vector<uint8_t> puid(16, 0xE0);
  std::memcpy(puid.data(), &pid, sizeof pid);
  return puid;
}

// A record laid out as the driver lays it: the fixed part, then every array at an 8-byte
// boundary with its {u32 count, 4 zero bytes} head, strings with their terminators, offsets of
// the fixed part from the record's start and nested ones from their item's start.
class OperationRecord {
 public:
  explicit OperationRecord(const DriverOperation& operation) {
    bytes_.reserve(Estimate(operation));
    // The fixed part starts as zeros, so an array that is left out keeps 0 in its offset field.
    bytes_.resize(kFixedPart, 0);
    static constexpr uint8_t kProto[16] = {'Z', 'N', 'P', 0xFF, 2, 0, 0, 0xFF, 2, 0, 0, 0xFF, 0, 0, 0, 0xFF};
    std::memcpy(bytes_.data() + 32, kProto, sizeof kProto);
    Put<uint32_t>(12, KindOf(operation));
    Put<uint32_t>(48, operation.post || operation.logOnly ? kPost : kPre);
    Put<uint32_t>(52, operation.trigger);
    Put<uint64_t>(56, operation.operationClass);
    Put<uint64_t>(64, operation.operation);
    Put<uint32_t>(72, operation.pid);
    Put<uint32_t>(76, operation.thread);
    Put<uint64_t>(80, operation.operationUid);
    Put<uint64_t>(88, operation.flags);
    Put<uint64_t>(96, operation.actions);
    if (!operation.processUid.empty()) {
      // Counted may reallocate the buffer. It runs before the body of Put takes bytes_.data(), so
      // the offset is stored in the new block.
      Put<uint32_t>(104, Counted(operation.processUid.data(), operation.processUid.size(),
                                 static_cast<uint32_t>(operation.processUid.size()), 0));
    }
    if (!operation.processPath.empty()) {
      // The size is in bytes and the count in UTF-16 units: a path of 10 units copies 20 bytes,
      // counts 10 and gets a 2-byte terminator.
      Put<uint32_t>(140, Counted(operation.processPath.data(), operation.processPath.size() * 2,
                                 static_cast<uint32_t>(operation.processPath.size()), 2));
    }
    // Verdict items are laid out only for an operation that asks for a verdict.
    if (!operation.post && !operation.logOnly) VerdictItems(operation.actions);
    Values(operation.values);
  }

  const uint8_t* Data() const { return bytes_.data(); }
  uint64_t Size() const { return bytes_.size(); }

  // Room for the whole record with a few conditions, so that it is laid out in one block.
  static size_t Estimate(const DriverOperation& operation) {
    // The last term allows for four conditions with 64 bytes each for their names. This is an
    // estimate, not a limit: a larger record costs a reallocation and nothing else.
    size_t size = kFixedPart + 64 + operation.processUid.size() + 2 * operation.processPath.size() +
                  kVerdictItem * static_cast<size_t>(std::popcount(operation.actions)) + kValueItem * operation.values.size() + 4 * (kConditionItem + 64);
    for (const OperationValue& v : operation.values) size += v.elements.size() + 16;
    return size;
  }

  // The conditions listed, and the names of the notification conditions among them; what they
  // ask of the kit joins what the operation asks.
  void Conditions(const std::vector<const KeptCondition*>& listed) {
    // Call this after matching has finished with Data(), because appending can move the buffer.
    // With no match the fields at 156, 160 and 164 stay 0.
    if (listed.empty()) return;
    uint32_t trigger = LoadAt<uint32_t>(bytes_.data() + 52);
    // Bits are only added: an operation with trigger 1 that meets a condition with trigger 2 is
    // sent with 3.
    for (const KeptCondition* c : listed) trigger |= c->trigger;
    Put<uint32_t>(52, trigger);
    const uint32_t items = Items(listed.size(), kConditionItem);
    Put<uint32_t>(156, items);
    for (size_t i = 0; i < listed.size(); ++i) {
      const KeptCondition& c = *listed[i];
      // The 8 skips the array's head, so the first item lies at items + 8 and the second at items
      // + 64.
      const size_t item = items + 8 + i * kConditionItem;
      Put<uint64_t>(item + 24, c.actions);
      Put<uint32_t>(item + 32, c.mode);
      Put<uint32_t>(item + 36, c.type);
      Put<uint32_t>(item + 40, c.verdict);
      Put<uint64_t>(item + 48, c.id);
      if (!c.name.empty()) {
        const uint32_t name = Counted(c.name.data(), c.name.size(), static_cast<uint32_t>(c.name.size()), 1);
        Put<uint32_t>(item + 16, static_cast<uint32_t>(name - item));
      }
    }
    // Notification names are written a second time in arrays of their own, apart from the names in
    // the condition items.
    Notifications(listed, kTypeSyncNotification, 164);
    Notifications(listed, kTypeNotification, 160);
  }

  std::vector<uint8_t> Finish() {
    // The size is final only now, after the conditions were appended. The buffer is moved out, so
    // the writer must not be used again.
    Put<uint32_t>(8, static_cast<uint32_t>(bytes_.size()));
    return std::move(bytes_);
  }

 private:
  template <typename T>
  void Put(size_t at, T value) {
    // Writes in place and never grows the buffer: the caller must have reserved the bytes from
    // `at` on.
    StoreAt<T>(bytes_.data() + at, value);
  }

  // Room for n bytes at the next 8-byte boundary.
  size_t Reserve(size_t n) {
    // A buffer of 171 bytes continues at 176. Gap and new room are filled with zeros, which the
    // callers rely on for padding, terminators and unset fields. Positions are handed out as
    // offsets, since a pointer into the buffer may be stale after this.
    const size_t start = (bytes_.size() + 7) / 8 * 8;
    bytes_.resize(start + n, 0);
    return start;
  }
  uint32_t Items(size_t count, size_t each) {
    const size_t start = Reserve(8 + count * each);
    Put<uint32_t>(start, static_cast<uint32_t>(count));
    return static_cast<uint32_t>(start);
  }
  uint32_t Counted(const void* data, size_t size, uint32_t count, size_t terminator) {
    // The count leaves the terminator out, and the terminator needs no write because Reserve
    // cleared it.
    const size_t start = Reserve(8 + size + terminator);
    Put<uint32_t>(start, count);
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (size != 0) std::memcpy(bytes_.data() + start + 8, data, size);
    return static_cast<uint32_t>(start);
  }

  void VerdictItems(uint64_t actions) {
    const auto count = static_cast<uint32_t>(std::popcount(actions));
    if (count == 0) return;
    const uint32_t items = Items(count, kVerdictItem);
    Put<uint32_t>(144, items);
    size_t i = 0;
    for (int bit = 0; bit < 64; ++bit) {
      // One item for each set bit, lowest first: actions 5 gives two items, asking about 1 and 4.
      // `i` counts items while `bit` counts positions, so clear bits leave no holes.
      if ((actions & (uint64_t{1} << bit)) == 0) continue;
      const size_t item = items + 8 + i++ * kVerdictItem;
      Put<uint64_t>(item + 16, uint64_t{1} << bit);
    }
  }

  void Values(const std::vector<OperationValue>& values) {
    if (values.empty()) return;
    const uint32_t items = Items(values.size(), kValueItem);
    Put<uint32_t>(152, items);
    for (size_t i = 0; i < values.size(); ++i) {
      const OperationValue& v = values[i];
      const size_t item = items + 8 + i * kValueItem;
      // A value that is not set has type 0 and still takes its item, so an item's position stays
      // equal to the value's index.
      bytes_[item] = v.type;
      const uint32_t width = ElementWidth(v.type);
      if (width == 0) {
        Put<uint64_t>(item + 8, v.bits);
        continue;
      }
      // Only the two plain string codes end with a terminator; for the other arrays the count
      // alone gives the length.
      const size_t terminator = v.type == 14 ? 1 : v.type == 15 ? 2 : 0;
      const uint32_t data = Counted(v.elements.data(), v.elements.size(), v.count, terminator);
      Put<uint32_t>(item + 8, static_cast<uint32_t>(data - item));
    }
  }

  void Notifications(const std::vector<const KeptCondition*>& listed, uint32_t type, size_t field) {
    std::vector<const std::string*> names;
    for (const KeptCondition* c : listed) {
      // A notification without a name is left out here, though its condition is still listed.
      if (c->type == type && !c->name.empty()) names.push_back(&c->name);
    }
    if (names.empty()) return;
    const uint32_t items = Items(names.size(), kNotificationItem);
    Put<uint32_t>(field, items);
    for (size_t i = 0; i < names.size(); ++i) {
      const size_t item = items + 8 + i * kNotificationItem;
      const uint32_t name =
          Counted(names[i]->data(), names[i]->size(), static_cast<uint32_t>(names[i]->size()), 1);
      Put<uint32_t>(item + 16, static_cast<uint32_t>(name - item));
    }
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace

OperationValue OperationValue::String(std::string_view text) {
  return OperationValue{14, 0, std::vector<uint8_t>(text.begin(), text.end()), static_cast<uint32_t>(text.size())};
}

OperationValue OperationValue::WString(std::u16string_view text) {
  // Elements are held as bytes while the count stays in UTF-16 units: "ab" gives 4 bytes and a
  // count of 2.
  std::vector<uint8_t> bytes(text.size() * 2);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  return OperationValue{15, 0, std::move(bytes), static_cast<uint32_t>(text.size())};
}

OperationValue OperationValue::Bytes(const std::vector<uint8_t>& bytes) {
  return OperationValue{18, 0, bytes, static_cast<uint32_t>(bytes.size())};
}

DriverOperation& DriverOperation::Value(size_t index, OperationValue value) {
  // Setting index 8 on an empty list makes nine values, of which 0 to 7 are not set. Setting an
  // index again replaces its value.
  if (values.size() <= index) values.resize(index + 1);
  values[index] = std::move(value);
  return *this;
}

DriverOperation DriverOperation::ProcessStart(const ProcessStartFacts& f) {
  DriverOperation start;
  start.operationClass = kClassProcess;
  start.operation = kProcessStart;
  // The acting process is the creator; the new process appears as value 1, from which Report takes
  // the pid whose record is kept.
  start.pid = f.creatorPid;
  start.thread = f.creatorPid + 4;
  start.actions = 1;
  start.processPath = f.creatorPath;
  start.processUid = f.creatorPuid;
  // Creator in the high half, new pid in the low half: creator 4 and pid 1000 give 0x4000003E8.
  start.operationUid = (uint64_t{f.creatorPid} << 32) | f.pid;
  start.Value(1, OperationValue::UInt32(f.pid));
  start.Value(2, OperationValue::UInt32(f.flags));
  start.Value(6, OperationValue::Int64(f.fileId));
  start.Value(7, OperationValue::Int64(f.usn));
  start.Value(8, OperationValue::Int64(f.fileSize));
  start.Value(9, OperationValue::UInt32(f.deviceType));
  start.Value(10, OperationValue::UInt32(f.fileSystem));
  start.Value(11, OperationValue::UInt32(f.serial));
  if (!f.ntPath.empty()) start.Value(12, OperationValue::WString(f.ntPath));
  start.Value(13, OperationValue::WString(f.dosPath));
  start.Value(14, OperationValue::Bytes(f.sid));
  start.Value(15, OperationValue::WString(f.commandLine.empty() ? f.dosPath : f.commandLine));
  if (!f.volumeGuid.empty()) start.Value(16, OperationValue::WString(f.volumeGuid));
  // Distinct processes with one pid start at distinct times.
  start.Value(17, OperationValue::Int64(f.startTime != 0 ? f.startTime : 133000000000000000 + int64_t{f.pid} * 10000));
  start.Value(18, OperationValue::Bytes(f.puid.empty() ? PuidOf(f.pid) : f.puid));
  if (f.scanId != 0) start.Value(32, OperationValue::Int64(f.scanId));
  return start;
}

DriverOperation DriverOperation::ProcessStop(uint32_t pid, std::vector<uint8_t> puid) {
  DriverOperation stop;
  stop.operationClass = kClassProcess;
  stop.operation = kProcessStop;
  stop.post = true;
  stop.pid = pid;
  stop.thread = pid + 4;
  // Without a puid this takes the one ProcessStart makes for the same pid, so both name the same
  // process.
  stop.processUid = puid.empty() ? PuidOf(pid) : std::move(puid);
  return stop;
}

bool OperationReport::Denied() const {
  for (const DriverEmulator::Verdict& item : answer.verdicts) {
    if (item.result == kDeny && item.mode != kTestMode) return true;
  }
  return false;
}

const DriverEmulator::Verdict* OperationReport::Decider() const {
  for (const DriverEmulator::Verdict& item : answer.verdicts) {
    // The same test as in Denied, so a denied report gets a denying item as its decider. The
    // pointer returned leads into answer.verdicts and lasts no longer than that vector does.
    if (item.result == kDeny && item.mode != kTestMode) return &item;
  }
  for (const DriverEmulator::Verdict& item : answer.verdicts) {
    if (item.resultType != 0) return &item;
  }
  return answer.verdicts.empty() ? nullptr : &answer.verdicts.front();
}

OperationReport DriverEmulator::Report(const DriverOperation& operation) {
  OperationRecord writer(operation);
  MatchedConditions matched;
  // A log operation skips matching and so lists no conditions.
  if (!operation.logOnly) {
    OperationFacts facts;
    facts.pid = operation.pid;
    facts.phase = operation.post ? kPost : kPre;
    facts.operationClass = static_cast<int64_t>(operation.operationClass);
    facts.operation = static_cast<int64_t>(operation.operation);
    facts.actions = operation.actions;
    // This points into the writer's buffer and holds until writer.Conditions below appends to it,
    // so matching must come first.
    facts.record = writer.Data();
    facts.recordSize = writer.Size();
    DriverConditions::Instance().Match(facts, matched);
  }
  writer.Conditions(matched.list);

  OperationReport report;
  for (const KeptCondition* c : matched.list) {
    // Filled in before the delivery, so the listed conditions are there even when the delivery
    // fails.
    report.conditions.push_back(ListedCondition{c->id, c->type, c->mode, c->verdict, c->actions, c->name});
    if (c->name.empty()) continue;
    if (c->type == kTypeSyncNotification) report.syncNotifications.push_back(c->name);
    if (c->type == kTypeNotification) report.asyncNotifications.push_back(c->name);
  }
  Message message;
  message.record = writer.Finish();
  message.replyTimeoutMs = operation.replyTimeoutMs;
  // Value 1 must be present and a u32, because its bits become the pid under which the record is
  // kept.
  const bool start = operation.operationClass == kClassProcess && operation.operation == kProcessStart &&
                     !operation.post && operation.values.size() > 1 && operation.values[1].type == 7;
  report.answer = driver_.Deliver(message);

  // The kit answers into its own copy: the record stays as the driver sent it.
  if (start && report.Answered() && !report.Denied()) {
    DriverConditions::Instance().ProcessStarted(static_cast<uint32_t>(operation.values[1].bits),
                                                std::move(message.record));
  }
  // A stop takes effect even when nobody read it or the delivery timed out; only a driver that is
  // not loaded changes nothing.
  if (operation.operationClass == kClassProcess && operation.operation == kProcessStop && operation.post &&
      report.answer.outcome != Outcome::NotLoaded) {
    DriverConditions::Instance().ProcessStopped(operation.pid);
  }
  return report;
}

}  // namespace Platform::Emu
