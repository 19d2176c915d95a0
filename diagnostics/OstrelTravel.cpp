/*
 * Writes what a diagnostic component reports of a session as dump files: driver records, the
 * policy, process rule sets and compiled conditions. A Record call builds a value document on the
 * caller's thread, turns it into JSON text, derives the file name from an MD5 and queues a
 * WriteJob; a pool thread then makes the folders and saves the file. A status of 0 thus says that
 * the document was built, not that it is on disk. Jobs are dropped unless OpenRecording has made a
 * pool. poolLock_ guards the pool, folderLock_ the dump folder and the identifier generator.
 */
#include "diagnostics/OstrelTravel.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cx/Logger.h"
#include "cx/SaveFile.h"
#include "cx/Utf8Conversion.h"
#include "diagnostics/IConditionSets.h"
#include "diagnostics/RecorderText.h"
#include "diagnostics/TimeTravel.h"
#include "diagnostics/WriterConditionSets.h"
#include "hub/DriverRecord.h"
#include "platform/Files.h"
#include "platform/Modules.h"
#include "policy/IAllRules.h"
#include "process/IAllRules.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IBuffer.h"
#include "sdk/IObjectManager.h"
#include "sdk/ModuleFileName.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "storage/IIDGen.h"
#include "values/IProps.h"
#include "values/Value.h"

namespace Z::Debug {
namespace {

constexpr const char* kTag = OstrelTravel::kClassId;
// Written wherever a code has no text here or a name is not known, so that one unknown value does
// not end the dump.
constexpr const char* kUnknownText = "?!?";

const SDK::ClassRegistration kRegistration{OstrelTravel::kClassId, &OstrelTravel::Factory};

// The layers' member names with their layer numbers, in member order.
struct LayerMember {
  const char* name;
  uint32_t layer;
};
// FillLayers walks this table, so its order is the order in the dump and not that of the layer
// numbers: "persistent" comes fourth although it is layer 1.
constexpr LayerMember kLayers[] = {{"high", 0}, {"integrator", 3}, {"low", 4}, {"persistent", 1}, {"sdk", 2}};

// ---------------------------------------------------------------------------------------------
// Building values: each helper answers 22 when the member or element cannot be made.

IValue* Member(IValue* object, const char* key) {
  // AddMember reports failure through an invalid value; it becomes null here, so the helpers below
  // have a single test to make.
  IValue* member = object->AddMember(key, true);
  return member->IsInvalid() ? nullptr : member;
}

uint32_t PutInt(IValue* object, const char* key, int64_t value) {
  IValue* member = Member(object, key);
  return member == nullptr ? 22 : member->SetInt(value);
}

// Unsigned fields go out as the signed integers they read as.
uint32_t PutUInt(IValue* object, const char* key, uint64_t value) {
  // A 32-bit value keeps its sign on the way, but a 64-bit one from 2^63 up turns negative: all
  // ones is written as -1. PutDecimal is the way to keep such a value.
  return PutInt(object, key, static_cast<int64_t>(value));
}

uint32_t PutBool(IValue* object, const char* key, bool value) {
  IValue* member = Member(object, key);
  return member == nullptr ? 22 : member->SetBool(value);
}

uint32_t PutText(IValue* object, const char* key, const char* text, uint64_t length) {
  IValue* member = Member(object, key);
  return member == nullptr ? 22 : member->SetString(text, length);
}

uint32_t PutText(IValue* object, const char* key, const char* text) {
  return PutText(object, key, text, std::strlen(text));
}

// As text the whole unsigned range survives: 2^63 is written as "9223372036854775808".
uint32_t PutDecimal(IValue* object, const char* key, uint64_t value) {
  return PutText(object, key, fmt::format_int(value).c_str());
}

// A member made an object or an array; null when it cannot be.
IValue* ObjectMember(IValue* object, const char* key) {
  IValue* member = Member(object, key);
  return member != nullptr && member->SetObject() == 0 ? member : nullptr;
}

IValue* ArrayMember(IValue* object, const char* key) {
  IValue* member = Member(object, key);
  return member != nullptr && member->SetArray() == 0 ? member : nullptr;
}

IValue* ObjectElement(IValue* array) {
  IValue* element = array->AddElement(-1);
  return !element->IsInvalid() && element->SetObject() == 0 ? element : nullptr;
}

uint64_t Now() { return TimeTravel::Now(); }

// An 8-bit text of a driver record as JSON can hold it: ill-formed UTF-8 becomes U+FFFD, since
// the writer refuses the whole document over one such text.
String Utf8Text(const char* bytes, uint64_t length) {
  // Pure ASCII is well formed as it stands and skips the round trip through UTF-16.
  bool ascii = true;
  for (uint64_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
  if (ascii) return String(bytes, length);
  WString wide;
  String out;
  // The way to UTF-16 and back is what replaces ill-formed bytes. If either step fails, an empty
  // text is written and the document still goes on.
  if (Str::UTF8ToWString(bytes, wide, length) != 0 ||
      WideUnitsToUtf8(reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), out) != 0) {
    out.clear();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Driver records

const char* const kTypeKeys[QB::kTypeLast + 1] = {
    "",    "b",   "i8",  "u8",  "i16", "u16", "i32", "u32", "i64", "u64", "f32", "f64", "ch", "wch", "sz",
    "wsz", "b",   "i8",  "u8",  "i16", "u16", "i32", "u32", "i64", "u64", "f32", "f64", "ch", "wch",
};

// JSON has no NaN or infinity: such a number is a value that cannot be written.
uint32_t SetNumber(double value, IValue* target) { return std::isfinite(value) ? target->SetDouble(value) : 16; }

// One scalar of a type code at `at`, into `target`.
uint32_t SetScalar(uint8_t type, const uint8_t* at, IValue* target) {
  // An array code shares the case of its element, because WriteTypedValue calls this once for
  // every element with the array's own code.
  switch (type) {
    case QB::kTypeNotSet:
      return target->SetNull();
    case QB::kTypeBool:
    case QB::kTypeBoolArray:
      return target->SetBool(at[0] != 0);
    case QB::kTypeInt8:
    case QB::kTypeInt8Array:
    case QB::kTypeChar:
    case QB::kTypeCharArray:
      // Characters go out as signed numbers, not as text: the byte 0xE9 becomes -23.
      return target->SetInt(static_cast<int8_t>(at[0]));
    case QB::kTypeUInt8:
    case QB::kTypeUInt8Array:
      return target->SetInt(at[0]);
    case QB::kTypeInt16:
    case QB::kTypeInt16Array:
      return target->SetInt(QB::LoadField<int16_t>(at));
    case QB::kTypeUInt16:
    case QB::kTypeUInt16Array:
    case QB::kTypeWChar:
    case QB::kTypeWCharArray:
      // Wide characters go out as the number of their UTF-16 unit, without a sign: 'A' is 65.
      return target->SetInt(QB::LoadField<uint16_t>(at));
    case QB::kTypeInt32:
    case QB::kTypeInt32Array:
      return target->SetInt(QB::LoadField<int32_t>(at));
    case QB::kTypeUInt32:
    case QB::kTypeUInt32Array:
      return target->SetInt(QB::LoadField<uint32_t>(at));
    case QB::kTypeInt64:
    case QB::kTypeInt64Array:
      return target->SetInt(QB::LoadField<int64_t>(at));
    case QB::kTypeUInt64:
    case QB::kTypeUInt64Array: {
      // Past the signed range the digits are kept as text.
      const auto value = QB::LoadField<uint64_t>(at);
      // A reader of the dump has to accept both forms under the same key: 9223372036854775807 is
      // still a number, 9223372036854775808 is a string.
      if (value <= static_cast<uint64_t>(INT64_MAX)) return target->SetInt(static_cast<int64_t>(value));
      return target->SetString(fmt::format_int(value).c_str());
    }
    case QB::kTypeFloat32:
    case QB::kTypeFloat32Array:
      return SetNumber(QB::LoadField<float>(at), target);
    case QB::kTypeFloat64:
    case QB::kTypeFloat64Array:
      return SetNumber(QB::LoadField<double>(at), target);
    default:
      // String codes end up here too; WriteTypedValue deals with them before it would call this.
      return 16;
  }
}

// The verdict items of a record field as objects of five members.
uint32_t FillVerdicts(const uint8_t* record, size_t field, IValue* array) {
  // The field tells where the array lies, counted from `record`. No bounds are tested here: the
  // record must have passed CheckDriverRecord, as BuildOperationDocument sees to.
  const QB::CheckedArray items = QB::CheckedArrayAt(record, QB::LoadField<uint32_t>(record + field));
  for (uint32_t i = 0; i < items.count; ++i) {
    const uint8_t* item = items.elements + uint64_t{i} * sizeof(QB::RecordVerdict);
    IValue* verdict = ObjectElement(array);
    if (verdict == nullptr) return 22;
    // The offsets are those of QB::RecordVerdict. Bytes 0 to 15 of an item are not dumped, so a
    // change to that struct has to be followed here by hand.
    uint32_t status = PutUInt(verdict, "ActionID", QB::LoadField<uint64_t>(item + 16));
    if (status == 0) status = PutInt(verdict, "VerdictResult", QB::LoadField<int32_t>(item + 24));
    if (status == 0) status = PutInt(verdict, "VerdictResultType", QB::LoadField<int32_t>(item + 28));
    if (status == 0) status = PutInt(verdict, "Mode", QB::LoadField<int32_t>(item + 32));
    if (status == 0) status = PutUInt(verdict, "ConditionID", QB::LoadField<uint64_t>(item + 40));
    if (status != 0) return status;
  }
  return 0;
}

// The counted name text at byte 16 of an item, "" when it has none.
String ItemName(const uint8_t* item) {
  // The place of the name is counted from the item, not from the start of the record. The item
  // must therefore be addressed inside the record; a copy of it elsewhere would lead to foreign
  // memory.
  const QB::CheckedArray name = QB::CheckedArrayAt(item, QB::LoadField<uint32_t>(item + 16));
  return Utf8Text(reinterpret_cast<const char*>(name.elements), name.count);
}

uint32_t FillConditionItems(const uint8_t* record, IValue* array) {
  const QB::CheckedArray items =
      QB::CheckedArrayAt(record, QB::LoadField<uint32_t>(record + offsetof(QB::DriverRecord, Conditions)));
  for (uint32_t i = 0; i < items.count; ++i) {
    // The index is widened before the multiplication, so the step to an item is computed in 64
    // bits. The fields below are read by their offsets in QB::RecordCondition.
    const uint8_t* item = items.elements + uint64_t{i} * sizeof(QB::RecordCondition);
    IValue* condition = ObjectElement(array);
    if (condition == nullptr) return 22;
    const String name = ItemName(item);
    uint32_t status = PutText(condition, "Name", name.data(), name.size());
    if (status == 0) status = PutUInt(condition, "Actions", QB::LoadField<uint64_t>(item + 24));
    if (status == 0) status = PutInt(condition, "Mode", QB::LoadField<int32_t>(item + 32));
    if (status == 0) status = PutInt(condition, "ConditionType", QB::LoadField<int32_t>(item + 36));
    if (status == 0) status = PutInt(condition, "VerdictResult", QB::LoadField<int32_t>(item + 40));
    if (status == 0) status = PutUInt(condition, "ConditionID", QB::LoadField<uint64_t>(item + 48));
    if (status != 0) return status;
  }
  return 0;
}

// Serves the asynchronous and the synchronous list alike; `field` is the offset of the one wanted.
// Only the names of the items are dumped.
uint32_t FillNotifications(const uint8_t* record, size_t field, IValue* array) {
  const QB::CheckedArray items = QB::CheckedArrayAt(record, QB::LoadField<uint32_t>(record + field));
  for (uint32_t i = 0; i < items.count; ++i) {
    IValue* notification = ObjectElement(array);
    if (notification == nullptr) return 22;
    const String name = ItemName(items.elements + uint64_t{i} * sizeof(QB::RecordNotification));
    if (const uint32_t status = PutText(notification, "Name", name.data(), name.size()); status != 0) return status;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Condition records

// The head of a condition record, read within the bytes given.
struct ConditionHead {
  // The fixed part of a record. The name, when there is one, starts right behind it at byte 112.
  static constexpr uint64_t kSize = 112;

  uint32_t size, operationType, metas, type, status, triggerLogEvent, verdict, bytecodeSize, nameLength, slot;
  uint64_t classId, operationId, conditionId, matchValues, umValues, flags, actions;
  // The name text, empty when the record has none or it would run past the record's end.
  const char* name;
  // To be used with `name`, which points into the caller's record: it is not copied, and its end
  // is given by this count rather than by a zero byte.
  uint64_t nameBytes;
  // Tells that the record claims a name, even if that name does not fit. FillCondition then writes
  // an empty text, whereas a record without a name gets "?!?".
  bool hasName;

  bool Read(const IConditionSets::Condition& condition) {
    // Only a missing or short head fails. A name length that runs too far is no failure and merely
    // leaves the name empty.
    if (condition.record == nullptr || condition.size < kSize) return false;
    const auto* at = static_cast<const uint8_t*>(condition.record);
    size = QB::LoadField<uint32_t>(at);
    classId = QB::LoadField<uint64_t>(at + 8);
    operationId = QB::LoadField<uint64_t>(at + 16);
    operationType = QB::LoadField<uint32_t>(at + 24);
    conditionId = QB::LoadField<uint64_t>(at + 32);
    metas = QB::LoadField<uint32_t>(at + 40);
    matchValues = QB::LoadField<uint64_t>(at + 48);
    umValues = QB::LoadField<uint64_t>(at + 56);
    type = QB::LoadField<uint32_t>(at + 64);
    status = QB::LoadField<uint32_t>(at + 68);
    triggerLogEvent = QB::LoadField<uint32_t>(at + 72);
    flags = QB::LoadField<uint64_t>(at + 80);
    actions = QB::LoadField<uint64_t>(at + 88);
    verdict = QB::LoadField<uint32_t>(at + 96);
    bytecodeSize = QB::LoadField<uint32_t>(at + 100);
    nameLength = QB::LoadField<uint32_t>(at + 104);
    slot = QB::LoadField<uint32_t>(at + 108);
    hasName = nameLength != 0;
    // The smaller of what the record says of itself and what is readable. With a size field of 120
    // and 200 readable bytes, a name of 8 bytes fits and one of 9 does not.
    const uint64_t end = size < condition.size ? size : condition.size;
    // The test against kSize comes first because end - kSize would wrap to a huge number for a
    // size field below 112.
    const bool fits = hasName && end >= kSize && nameLength <= end - kSize;
    name = fits ? reinterpret_cast<const char*>(at + kSize) : "";
    nameBytes = fits ? nameLength : 0;
    return true;
  }
};

// Like the three functions after it, this maps a code to the dump's word and answers "?!?" for a
// code it does not list, so that a new code shows up in the dump without ending it.
const char* OperationTypeText(uint32_t type) {
  return type == QB::kOperationPre ? "pre" : type == QB::kOperationPost ? "post" : kUnknownText;
}

const char* StatusText(uint32_t status) {
  switch (status) {
    case 0:
      return "disabled";
    case QB::kModeTest:
      return "test";
    case QB::kModeProduction:
      return "production";
    default:
      return kUnknownText;
  }
}

const char* VerdictText(uint32_t verdict) {
  return verdict == QB::kVerdictAllow ? "allow" : verdict == QB::kVerdictDeny ? "deny" : kUnknownText;
}

const char* ConditionTypeText(uint32_t type) {
  switch (type) {
    case QB::kConditionRule:
      return "rule";
    case QB::kConditionFilter:
      return "filter";
    case QB::kConditionAsyncFilter:
      return "asyncfilter";
    case QB::kConditionNotification:
      return "notification";
    case QB::kConditionSyncNotification:
      return "sync_notification";
    default:
      return kUnknownText;
  }
}

// The four texts the identifier generator keeps for a condition id; "?!?" for each it lacks.
struct ConditionNames {
  // In the generator's order: plug-in name, category name, rule name, condition name.
  // FillCondition relies on these positions, with the condition's own name last.
  String texts[4] = {kUnknownText, kUnknownText, kUnknownText, kUnknownText};

  void Fetch(Util::IIDGen* names, uint64_t id) {
    Util::IIDGen::IData* data = nullptr;
    // Without a generator, without an entry for the id or without data the four defaults simply
    // stay.
    if (names == nullptr || names->GetData(OstrelTravel::kConditionDomain, id, &data) != 0 || data == nullptr) {
      return;
    }
    const auto* bytes = static_cast<const char*>(data->Data());
    // Without a data pointer the size counts as 0, so the loop below ends before it reads
    // anything.
    const uint64_t size = bytes != nullptr ? data->Size() : 0;
    uint64_t at = 0;
    for (String& text : texts) {
      // The texts lie one after the other, each closed by a zero byte. A last piece without its
      // zero is ignored, and that text and those after it keep "?!?": data holding two closed
      // texts fills positions 0 and 1 only.
      const void* end = at < size ? std::memchr(bytes + at, 0, size - at) : nullptr;
      if (end == nullptr) break;
      const uint64_t length = static_cast<uint64_t>(static_cast<const char*>(end) - (bytes + at));
      text.assign(bytes + at, length);
      // Steps over the zero byte as well: a text of 5 bytes moves the position on by 6.
      at += length + 1;
    }
    // Possible only now, as the texts have been copied out of the data.
    data->Release();
  }
};

// One condition object; the order of its members is the dump's.
uint32_t FillCondition(const ConditionHead& head, Util::IIDGen* names, IValue* target) {
  ConditionNames texts;
  texts.Fetch(names, head.conditionId);
  uint32_t status = PutText(target, "name", texts.texts[3].c_str());
  // The record holds compiled bytecode but neither a description nor the expression's source, so
  // this member and "expr" carry fixed texts.
  if (status == 0) status = PutText(target, "description", kUnknownText);
  if (status == 0) status = PutUInt(target, "operation_class_id", head.classId);
  if (status == 0) status = PutUInt(target, "operation_id", head.operationId);
  if (status == 0) status = PutText(target, "operation_type", OperationTypeText(head.operationType));
  if (status == 0) status = PutText(target, "status", StatusText(head.status));
  // Just a rule gets a verdict member. Filters and notifications get the name of their handler in
  // its place, under a key that depends on the kind.
  if (status == 0 && head.type == QB::kConditionRule) {
    status = PutText(target, "verdict_result", VerdictText(head.verdict));
  }
  const bool filter = head.type == QB::kConditionFilter || head.type == QB::kConditionAsyncFilter;
  const bool notification = head.type == QB::kConditionNotification || head.type == QB::kConditionSyncNotification;
  if (status == 0 && (filter || notification)) {
    const char* key = filter ? "filter_name" : "notification_name";
    status = head.hasName ? PutText(target, key, head.name, head.nameBytes) : PutText(target, key, kUnknownText);
  }
  // Left out when 0, so a reader has to take a missing "match_values" or "um_values" as 0. Both
  // are decimal text, since a mask may use the top bit.
  if (status == 0 && head.matchValues != 0) status = PutDecimal(target, "match_values", head.matchValues);
  if (status == 0 && head.umValues != 0) status = PutDecimal(target, "um_values", head.umValues);
  if (status == 0) status = PutText(target, "expr", "n/a");
  if (status == 0) status = PutUInt(target, "trigger_log_event", head.triggerLogEvent);
  if (status != 0) return status;
  IValue* actions = ArrayMember(target, "actions");
  if (actions == nullptr) return 22;
  // Splits the mask into one number per set bit, lowest first: 5 becomes 1 and 4. Bit 63 comes out
  // negative, since elements are signed integers.
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if ((head.actions >> bit & 1) == 0) continue;
    IValue* element = actions->AddElement(-1);
    if (element->IsInvalid()) return 22;
    if (status = element->SetInt(static_cast<int64_t>(uint64_t{1} << bit)); status != 0) return status;
  }
  IValue* extras = ObjectMember(target, "extras");
  if (extras == nullptr) return 22;
  // Here "condition_flags" is decimal text while "condition_id" is a number, which is negative
  // from 2^63 up.
  status = PutUInt(extras, "slot", head.slot);
  if (status == 0) status = PutText(extras, "plugin_name", texts.texts[0].c_str());
  if (status == 0) status = PutText(extras, "category_name", texts.texts[1].c_str());
  if (status == 0) status = PutText(extras, "rule_name", texts.texts[2].c_str());
  if (status == 0) status = PutUInt(extras, "condition_id", head.conditionId);
  if (status == 0) status = PutText(extras, "type", ConditionTypeText(head.type));
  if (status == 0) status = PutUInt(extras, "metas", head.metas);
  if (status == 0) status = PutDecimal(extras, "condition_flags", head.flags);
  if (status == 0) status = PutUInt(extras, "size", head.size);
  if (status == 0) status = PutUInt(extras, "bytecode_size", head.bytecodeSize);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Paths

WString Wide(const char* text) {
  // Widens byte by byte without decoding, which is right for ASCII only; its callers here pass
  // literals, decimal digits and MD5 digits. The step through unsigned char keeps a byte from 0x80
  // up from being sign-extended.
  WString out;
  for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<WChar>(static_cast<unsigned char>(*c)));
  return out;
}

// Folders from the family down to the file's, kept in the job; the file name without extension.
class PathBuilder {
 public:
  // The folder must already end in a separator, because the first name is appended to it directly.
  PathBuilder(const WString& folder, OstrelTravel::WriteJob& job) : path_(folder), job_(job) {}

  PathBuilder& Folder(const WString& name) {
    path_ += name;
    // Noted before the separator is added and before any folder below it. WriteJob::Run makes the
    // folders in this order, and CreateDirectoryW makes one level at a time, so a parent has to
    // come before its child.
    job_.directories.push_back(path_);
    path_ += Platform::kHostPathSeparator;
    return *this;
  }
  PathBuilder& Folder(const char* name) { return Folder(Wide(name)); }
  PathBuilder& Number(uint64_t value) { return Folder(fmt::format_int(value).c_str()); }
  // The two MD5 levels unless simple, then the file's name.
  void File(bool simplePaths, const char* md5, const char* extension) {
    // Spreads the files over up to 256 * 256 folders. An MD5 starting with "3fa4" goes into folder
    // "3f", then "a4", and the file name still carries all 32 digits.
    if (!simplePaths) {
      Folder(Wide(std::string(md5, 2).c_str()));
      Folder(Wide(std::string(md5 + 2, 2).c_str()));
    }
    // Sets the file path from the folders collected so far, so this has to be the last call of the
    // chain.
    job_.path = path_ + Wide(md5) + Wide(extension);
  }

 private:
  WString path_;
  OstrelTravel::WriteJob& job_;
};

// "<base>_<extension>" of the process file.
WString ProcessFolder(const WString& processFile) {
  // "app.exe" gives "app_exe". The underscore stays when there is nothing beside it: "tool" gives
  // "tool_", and an empty path gives "_".
  WString base, extension;
  OstrelTravel::SplitFileName(processFile, base, extension);
  return base + u'_' + extension;
}

// The process's "file.path" in UTF-16, or "unknown" without properties.
WString ProcessFile(Props::IProps* props) {
  if (props == nullptr) return u"unknown";
  uint32_t status = 0;
  const Props::View* view = props->GetString("file.path", &status, nullptr);
  WString out;
  // A process that has properties but no usable path gives an empty text, unlike one without
  // properties, which gives "unknown".
  if (status != 0 || view == nullptr || view->data == nullptr) return out;
  // The view is counted; the copy adds the closing zero that the conversion below needs, since it
  // takes no length.
  const String narrow(view->Chars(), view->length);
  if (Str::UTF8ToWString(narrow.c_str(), out) != 0) out.clear();
  return out;
}

// The pool's callback owns the job from here on and deletes it whatever came of the write.
void RunJob(Platform::PTP_CALLBACK_INSTANCE, void* argument) {
  auto* job = static_cast<OstrelTravel::WriteJob*>(argument);
  job->Run();
  delete job;
}

// Each layer written by `write(layer, member)` into its member, in member order; the first
// failure ends the object.
template <typename Write>
uint32_t FillLayers(IValue* layers, Write write) {
  for (const LayerMember& layer : kLayers) {
    IValue* member = Member(layers, layer.name);
    if (member == nullptr) return 22;
    if (const uint32_t status = write(layer.layer, member); status != 0) return status;
  }
  return 0;
}

// A process object's two parts, released together.
struct ProcessParts {
  // Either part may be null when the process object does not offer it. ProcessFile and
  // FillProcessData test for that, so users of this struct need not.
  explicit ProcessParts(IObject* process)
      : props(Z::QueryInterface<Props::IProps>(process)), rules(Z::QueryInterface<Process::IAllRules>(process)) {}
  ~ProcessParts() {
    if (props != nullptr) props->Release();
    if (rules != nullptr) rules->Release();
  }
  ProcessParts(const ProcessParts&) = delete;
  ProcessParts& operator=(const ProcessParts&) = delete;

  Props::IProps* props;
  Process::IAllRules* rules;
};

// A value document for a scope.
struct Document {
  // The value may be null when none could be made; Dump and RecordConditions answer 22 then.
  Document() : value(Value::New()) {}
  ~Document() {
    if (value != nullptr) value->Release();
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  IValue* value;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

OstrelTravel::OstrelTravel() { CX_LOG(CX::Log::kDebug, kTag, "OstrelTravel::OstrelTravel"); }

// Ends a recording that was left open. Queued jobs carry their own text and paths and need neither
// the folder nor the generator of this object.
OstrelTravel::~OstrelTravel() {
  ClosePool();
  if (names_ != nullptr) names_->Release();
  CX_LOG(CX::Log::kDebug, kTag, "OstrelTravel::~OstrelTravel");
}

uint32_t OstrelTravel::Start() {
  WString module;
  (void)GetModuleFileNameString(module);
  const size_t cut = module.find_last_of(u"\\/");
  WString folder = cut != WString::npos ? module.substr(0, cut) : WString();
  // PathBuilder appends names directly, so the folder has to end in a separator: "C:\app\sdk.dll"
  // leads to "C:\app\".
  folder += Platform::kHostPathSeparator;
  // Looked up before the lock is taken, so that no call into the owner happens under it. A missing
  // generator does not fail Start; the names in the conditions dump then read "?!?".
  Util::IIDGen* names = Z::GetInterface<Util::IIDGen>(GetOwner());
  if (names == nullptr) {
    std::fputs(fmt::format("Failed to get interface '{}'\n", Util::IIDGen::kInterfaceId).c_str(), stdout);
  }
  SRWExclusiveGuard guard(folderLock_);
  folder_ = std::move(folder);
  // A second Start without a Stop in between must give back the reference of the first.
  if (names_ != nullptr) names_->Release();
  names_ = names;
  return 0;
}

// Gives back the generator only; an open recording goes on until CloseRecording or the destructor.
// A RecordConditions under way is not disturbed, as it holds a reference of its own.
uint32_t OstrelTravel::Stop() {
  SRWExclusiveGuard guard(folderLock_);
  if (names_ != nullptr) names_->Release();
  names_ = nullptr;
  return 0;
}

uint32_t OstrelTravel::Abort(uint32_t, const char*, uint32_t) { return Stop(); }

WString OstrelTravel::DumpFolder() const {
  // Hands out a copy, so the caller builds its paths without holding the lock and SetDumpFolder
  // may change the folder meanwhile.
  SRWSharedGuard guard(folderLock_);
  return folder_;
}

// The text is kept as given and must end in a separator: with "D:\dumps" the policies would go to
// "D:\dumpszsdk_policies".
void OstrelTravel::SetDumpFolder(const WString& folder) {
  SRWExclusiveGuard guard(folderLock_);
  folder_ = folder;
}

// Integers only: a JSON true is not 1.
uint32_t OstrelTravel::UpdateConfig(const IValue* config) {
  // A member that is absent leaves its setting as it was. A new thread count counts from the next
  // OpenRecording, a new path style from the next dump.
  if (config == nullptr) return 0;
  if (config->HasMember("threads")) {
    // A negative count would wrap to billions of threads.
    const int64_t threads = config->Member("threads")->GetInt(0);
    // Kept within 32 bits: -3 becomes 0, which OpenRecording raises to 1, and 5000000000 becomes
    // 4294967295.
    threads_.store(threads < 0 ? 0 : threads > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(threads),
                   std::memory_order_relaxed);
  }
  if (config->HasMember("simplePaths")) {
    const IValue* simple = config->Member("simplePaths");
    // Any integer other than 1 turns the simple paths off, and so does a value that is no integer.
    simplePaths_.store(simple->IsInt() && simple->GetInt(0) == 1, std::memory_order_relaxed);
  }
  return 0;
}

// A pool of no threads would never run its jobs, and CloseRecording would wait for ever.
uint32_t OstrelTravel::OpenRecording() {
  // Ends an earlier recording first. It takes poolLock_ itself, so it has to come before the guard
  // below; an exclusive lock taken twice by one thread would block for ever.
  ClosePool();
  const uint32_t setting = threads_.load(std::memory_order_relaxed);
  const uint32_t threads = setting == 0 ? 1 : setting;
  SRWExclusiveGuard guard(poolLock_);
  // open_ is set only for a pool that was really made. Otherwise it stays false and Queue drops
  // the jobs, while the answer is still 0.
  if (pool_.Create(threads, threads).IsOk()) open_.store(true, std::memory_order_release);
  return 0;
}

uint32_t OstrelTravel::CloseRecording() {
  ClosePool();
  return 0;
}

void OstrelTravel::ClosePool() {
  // Waits until the Queue calls under way have left, and keeps new ones out until open_ is false,
  // so no job reaches a pool that is being closed. The jobs themselves do not take this lock.
  SRWExclusiveGuard guard(poolLock_);
  pool_.Close();
  open_.store(false, std::memory_order_release);
}

// Takes the job over in every case: RunJob deletes it after the write, or it is deleted here when
// there is no open pool or the pool refuses it. The shared lock lets several threads queue at
// once.
void OstrelTravel::Queue(WriteJob* job) {
  SRWSharedGuard guard(poolLock_);
  if (!open_.load(std::memory_order_acquire) || !pool_.Submit(&RunJob, job).IsOk()) delete job;
}

// Through the save path, so that a kill never leaves a torn dump under its final name. A
// temporary file that cannot be made is the save path's to report.
void OstrelTravel::WriteJob::Run() const {
  // The results are not looked at, since a folder that exists already makes the call fail as well.
  // A folder that is really missing shows when the file is saved.
  for (const WString& folder : directories) (void)Platform::CreateDirectoryW(folder.c_str(), nullptr);
  const CX::Result saved = CX::IO::SaveFile(path.c_str(), text.data(), text.size());
  // Compares the first 11 characters, the length of "CreateFileW", so any message that begins with
  // that name is passed over.
  if (saved.IsOk() || std::strncmp(saved.message, "CreateFileW", 11) == 0) return;
  if (saved.code == 11) {
    CX_LOG(CX::Log::kError, kTag, "Failed to write {1} bytes to {2} (2)", text.size(), path.c_str());
  } else {
    CX_LOG(CX::Log::kError, kTag, "Failed to write {1} bytes to {2} (1)", text.size(), path.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Documents

uint32_t OstrelTravel::WriteText(const IValue* document, String& text) {
  Util::IBuffer* buffer = nullptr;
  if (const uint32_t status = document->WriteJSON(&buffer); status != 0) return status;
  // The text is copied because the buffer is given back at once, whereas the job needs the text
  // later on a pool thread.
  text.assign(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
  buffer->Release();
  return 0;
}

// Writes a value as an object with one member whose key names the type: the u32 7 becomes "u32":
// 7, and an array of u32 becomes "u32": [1, 2]. Scalar and array share the key, so a reader tells
// them apart by the value. On failure the caller keeps the object as an empty one.
uint32_t OstrelTravel::WriteTypedValue(const uint8_t* item, IValue* target) {
  if (const uint32_t status = target->SetObject(); status != 0) return status;
  const uint8_t type = item[0];
  // Must come before the first use of kTypeKeys, which has no entry past kTypeLast.
  if (type > QB::kTypeLast) return 16;
  // A width of 0 marks a value that lies in the item itself at byte 8. For any other type byte 8
  // tells where the elements are, counted from the item.
  const uint32_t width = QB::RecordValueElementWidth(type);
  if (width == 0) {
    IValue* member = Member(target, kTypeKeys[type]);
    if (member == nullptr) return 22;
    const uint32_t status = SetScalar(type, item + 8, member);
    // The member was made before its value was known to be writable. Taking it out again leaves
    // the empty object that callers expect, for example for a NaN.
    if (status != 0) target->ClearMembers();
    return status;
  }
  const QB::CheckedArray elements = QB::CheckedArrayAt(item, QB::LoadField<uint32_t>(item + 8));
  // Strings become one text, not an array of characters. The count is in bytes for the narrow kind
  // and in UTF-16 units for the wide kind.
  if (type == QB::kTypeString || type == QB::kTypeWString) {
    String text;
    if (type == QB::kTypeString) {
      text = Utf8Text(reinterpret_cast<const char*>(elements.elements), elements.count);
    } else if (WideUnitsToUtf8(elements.elements, elements.count, text) != 0) {
      // No member has been made yet, so the object is still empty and needs no clearing.
      return 21;
    }
    return PutText(target, kTypeKeys[type], text.data(), text.size());
  }
  IValue* array = ArrayMember(target, kTypeKeys[type]);
  if (array == nullptr) return 22;
  for (uint32_t i = 0; i < elements.count; ++i) {
    IValue* element = array->AddElement(-1);
    if (element->IsInvalid()) return 22;
    if (const uint32_t status = SetScalar(type, elements.elements + uint64_t{i} * width, element); status != 0) {
      // One element that cannot be written drops the whole array: the doubles 1.5 and NaN leave an
      // empty object, so a reader does not take a shortened array for a full one.
      target->ClearMembers();
      return status;
    }
  }
  return 0;
}

// Reads the record by offsets and trusts the places stored in it, so the record must have passed
// CheckDriverRecord before.
uint32_t OstrelTravel::FillOperationData(const void* record, IValue* data) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  const auto field = [bytes](size_t offset) { return QB::LoadField<uint64_t>(bytes + offset); };
  const auto field32 = [bytes](size_t offset) { return QB::LoadField<uint32_t>(bytes + offset); };
  if (const uint32_t status = data->SetObject(); status != 0) return status;
  // Scalar members that cannot be written stay out; only a missing container ends the data.
  PutInt(data, "OperationType", static_cast<int32_t>(field32(offsetof(QB::DriverRecord, OperationType))));
  PutUInt(data, "TriggerEventOrLog", field32(offsetof(QB::DriverRecord, TriggerEventOrLog)));
  PutUInt(data, "OperationClassID", field(offsetof(QB::DriverRecord, OperationClassID)));
  PutUInt(data, "OperationID", field(offsetof(QB::DriverRecord, OperationID)));
  PutUInt(data, "OperationUID", field(offsetof(QB::DriverRecord, OperationUID)));
  PutUInt(data, "OperationFlags", field(offsetof(QB::DriverRecord, OperationFlags)));
  PutUInt(data, "ProcessID", field32(offsetof(QB::DriverRecord, ProcessID)));
  const QB::CheckedArray uid = QB::CheckedArrayAt(bytes, field32(offsetof(QB::DriverRecord, ProcessUID)));
  // Two hex digits for a byte: a uid of 16 bytes takes 32 characters. The text is sized first
  // because HexText writes straight into it.
  String uidText(2 * static_cast<size_t>(uid.count), '\0');
  if (uid.count != 0) HexText(uid.elements, uid.count, uidText.data());
  PutText(data, "ProcessUID", uidText.data(), uidText.size());
  const QB::CheckedArray path = QB::CheckedArrayAt(bytes, field32(offsetof(QB::DriverRecord, ProcessPath)));
  String pathText;
  // A path that cannot be converted is written as an empty text, and the rest of the record is
  // still dumped.
  if (WideUnitsToUtf8(path.elements, path.count, pathText) != 0) pathText.clear();
  PutText(data, "ProcessPath", pathText.data(), pathText.size());
  PutUInt(data, "ThreadID", field32(offsetof(QB::DriverRecord, ThreadID)));
  PutUInt(data, "Actions", field(offsetof(QB::DriverRecord, Actions)));

  // All six arrays are made before the first is filled, which fixes their order in the dump. The
  // pointers are kept while further members are added, so this relies on members staying in place
  // when their object grows.
  IValue* verdicts = ArrayMember(data, "Verdicts");
  IValue* testVerdicts = ArrayMember(data, "TestVerdicts");
  IValue* values = ArrayMember(data, "Values");
  IValue* conditions = ArrayMember(data, "Conditions");
  IValue* async = ArrayMember(data, "AsyncNotifications");
  IValue* sync = ArrayMember(data, "SyncNotifications");
  if (verdicts == nullptr || testVerdicts == nullptr || values == nullptr || conditions == nullptr ||
      async == nullptr || sync == nullptr) {
    return 22;
  }
  uint32_t status = FillVerdicts(bytes, offsetof(QB::DriverRecord, Verdicts), verdicts);
  if (status == 0) status = FillVerdicts(bytes, offsetof(QB::DriverRecord, TestVerdicts), testVerdicts);
  if (status != 0) return status;
  // Filled here and not by a helper of the kind above, because a failed value is passed over while
  // a failed verdict, condition or notification ends the data.
  const QB::CheckedArray items = QB::CheckedArrayAt(bytes, field32(offsetof(QB::DriverRecord, Values)));
  for (uint32_t i = 0; i < items.count; ++i) {
    IValue* value = values->AddElement(-1);
    if (value->IsInvalid()) return 22;
    // A value that cannot be written stays an empty object.
    (void)WriteTypedValue(items.elements + uint64_t{i} * sizeof(QB::RecordValue), value);
  }
  status = FillConditionItems(bytes, conditions);
  if (status == 0) status = FillNotifications(bytes, offsetof(QB::DriverRecord, AsyncNotifications), async);
  if (status == 0) status = FillNotifications(bytes, offsetof(QB::DriverRecord, SyncNotifications), sync);
  return status;
}

uint32_t OstrelTravel::BuildOperationDocument(const void* record, uint64_t size, uint32_t fltumThreadId,
                                              bool isFilter, bool blockingIsEnabled, bool isLowPriorityThread,
                                              uint64_t inFilterFlags, uint64_t outFilterFlags, uint64_t timestamp,
                                              IValue* document) {
  // The one check of the record on this way: all the helpers that follow read it without testing
  // bounds.
  if (record == nullptr || !QB::CheckDriverRecord(record, size, nullptr)) return 16;
  uint32_t status = document->SetObject();
  if (status != 0) return status;
  if (isFilter) {
    // A filter has a duration, from the caller's entry time to now. A notification is a single
    // moment, so it gets the current time and `timestamp` is not used for it.
    status = PutUInt(document, "begin_micro_seconds_timestamp", timestamp);
    if (status == 0) status = PutUInt(document, "end_micro_seconds_timestamp", Now());
  } else {
    status = PutUInt(document, "micro_seconds_timestamp", Now());
  }
  if (status == 0) status = PutUInt(document, "operation_size", size);
  if (status == 0) status = PutUInt(document, "thread_id", fltumThreadId);
  // The blocking state, the priority and the flags belong to filter requests; for a notification
  // the arguments are ignored.
  if (status == 0 && isFilter) {
    status = PutBool(document, "blocking_is_enabled", blockingIsEnabled);
    if (status == 0) status = PutBool(document, "is_low_priority_thread", isLowPriorityThread);
    if (status == 0) status = PutUInt(document, "in_filter_flags", inFilterFlags);
    if (status == 0) status = PutUInt(document, "out_filter_flags", outFilterFlags);
  }
  if (status != 0) return status;
  IValue* data = Member(document, "data");
  return data == nullptr ? 22 : FillOperationData(record, data);
}

uint32_t OstrelTravel::BuildPolicyDocument(Policy::IAllRules* rules, IValue* document) {
  if (rules == nullptr) return 16;
  uint32_t status = document->SetObject();
  if (status == 0) status = PutUInt(document, "micro_seconds_timestamp", Now());
  if (status != 0) return status;
  IValue* data = ObjectMember(document, "data");
  IValue* policies = data != nullptr ? ObjectMember(data, "policies") : nullptr;
  if (policies == nullptr) return 22;
  return FillLayers(policies, [rules](uint32_t layer, IValue* member) { return rules->ToValue(layer, member); });
}

// Used twice: as the "data" of a process document and as the "process" part of a conditions
// document. Without both the properties and the rules it answers 16, and with that the whole dump
// fails.
uint32_t OstrelTravel::FillProcessData(Props::IProps* props, Process::IAllRules* rules, IValue* data) {
  if (props == nullptr || rules == nullptr) return 16;
  uint32_t status = data->SetObject();
  if (status != 0) return status;
  IValue* propsMember = Member(data, "props");
  if (propsMember == nullptr) return 22;
  if (status = props->ToValue(propsMember, false, nullptr, 0); status != 0) return status;
  IValue* layers = ObjectMember(data, "rules");
  if (layers == nullptr) return 22;
  return FillLayers(layers, [rules](uint32_t layer, IValue* member) { return rules->ToValue(layer, member); });
}

uint32_t OstrelTravel::BuildProcessDocument(Props::IProps* props, Process::IAllRules* rules, IValue* document) {
  uint32_t status = document->SetObject();
  if (status == 0) status = PutUInt(document, "micro_seconds_timestamp", Now());
  if (status != 0) return status;
  IValue* data = Member(document, "data");
  return data == nullptr ? 22 : FillProcessData(props, rules, data);
}

// Walks classes, operations and conditions in the order the sets give them. The loop counters are
// positions, not ids; the ids are asked for and written beside them.
uint32_t OstrelTravel::FillConditionSet(const IConditionSets* conditions, uint32_t set, Util::IIDGen* names,
                                        IValue* target) {
  if (const uint32_t status = target->SetObject(); status != 0) return status;
  IValue* classes = ArrayMember(target, "classes");
  if (classes == nullptr) return 22;
  const auto which = static_cast<IConditionSets::Set>(set);
  const uint64_t classCount = conditions->ClassCount(which);
  for (uint64_t c = 0; c < classCount; ++c) {
    IValue* classObject = ObjectElement(classes);
    if (classObject == nullptr) return 22;
    if (const uint32_t status = PutUInt(classObject, "id", conditions->ClassId(which, c)); status != 0) return status;
    IValue* operations = ArrayMember(classObject, "operations");
    if (operations == nullptr) return 22;
    const uint64_t operationCount = conditions->OperationCount(which, c);
    for (uint64_t o = 0; o < operationCount; ++o) {
      IValue* operation = ObjectElement(operations);
      if (operation == nullptr) return 22;
      if (const uint32_t status = PutUInt(operation, "id", conditions->OperationId(which, c, o)); status != 0) {
        return status;
      }
      IValue* list = ArrayMember(operation, "conditions");
      if (list == nullptr) return 22;
      const uint64_t conditionCount = conditions->ConditionCount(which, c, o);
      for (uint64_t k = 0; k < conditionCount; ++k) {
        ConditionHead head{};
        // A record too short for its head ends the whole document with 16. This is stricter than
        // for the values of a driver record, where a bad one is passed over.
        if (!head.Read(conditions->GetCondition(which, c, o, k))) return 16;
        IValue* condition = ObjectElement(list);
        if (condition == nullptr) return 22;
        // The head's name still points into the record, so the condition is written before the
        // next record is fetched.
        if (const uint32_t status = FillCondition(head, names, condition); status != 0) return status;
      }
    }
  }
  return 0;
}

uint32_t OstrelTravel::BuildConditionsDocument(Props::IProps* props, Process::IAllRules* rules, uint32_t oldCrc32,
                                               uint32_t newCrc32, const IConditionSets* conditions,
                                               Util::IIDGen* names, IValue* document) {
  if (conditions == nullptr) return 16;
  uint32_t status = document->SetObject();
  if (status == 0) status = PutUInt(document, "micro_seconds_timestamp", Now());
  if (status == 0) status = PutUInt(document, "crc32_old", oldCrc32);
  if (status == 0) status = PutUInt(document, "crc32_new", newCrc32);
  if (status != 0) return status;
  IValue* data = ObjectMember(document, "data");
  IValue* sets = data != nullptr ? ObjectMember(data, "conditions") : nullptr;
  // Both members are made before either is filled, so "pre" precedes "post" and "process" comes
  // after the sets.
  IValue* pre = sets != nullptr ? Member(sets, "pre") : nullptr;
  IValue* post = sets != nullptr ? Member(sets, "post") : nullptr;
  if (pre == nullptr || post == nullptr) return 22;
  if (status = FillConditionSet(conditions, IConditionSets::kPre, names, pre); status != 0) return status;
  if (status = FillConditionSet(conditions, IConditionSets::kPost, names, post); status != 0) return status;
  IValue* process = Member(data, "process");
  return process == nullptr ? 22 : FillProcessData(props, rules, process);
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

// Control characters and the nine characters Windows forbids in a name. The two slashes and the
// colon are what could lead a path out of the dump folder.
bool IsForbiddenInName(WChar c) {
  return c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'\\' || c == u'|' ||
         c == u'?' || c == u'*';
}

// Changes a to z only and leaves any other character alone, whatever the locale.
WChar AsciiUpper(WChar c) { return c >= u'a' && c <= u'z' ? static_cast<WChar>(c - u'a' + u'A') : c; }

// The reserved device names, which name a device whatever extension follows.
bool IsDeviceName(const WString& name) {
  static constexpr const char16_t* kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  // Only the part before the first dot counts, without trailing spaces: "nul.tar.gz" and "NUL
  // .txt" both come down to "NUL". Without a dot it is the whole name.
  WString stem = name.substr(0, name.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  for (WChar& c : stem) c = AsciiUpper(c);
  for (const char16_t* device : kDevices) {
    if (stem == device) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9. "COM0" fails the digit test and "COM10" the length test, so
  // both pass as plain names.
  return stem.size() == 4 && (stem.compare(0, 3, u"COM") == 0 || stem.compare(0, 3, u"LPT") == 0) &&
         stem[3] >= u'1' && stem[3] <= u'9';
}

}  // namespace

bool OstrelTravel::IsPlainName(const WChar* text) {
  if (text == nullptr || text[0] == 0) return false;
  const WString name(text);
  for (const WChar c : name) {
    if (IsForbiddenInName(c)) return false;
  }
  // Windows drops trailing dots and spaces, so the folder made would not be the one named. The
  // test also turns away "." and "..". back() is allowed because the name is known not to be
  // empty.
  if (name.back() == u'.' || name.back() == u' ') return false;
  return !IsDeviceName(name);
}

// Takes both kinds of slash and splits at the last dot: "C:\a\setup.tar.gz" gives "setup.tar" and
// "gz". Without a dot the extension is empty; a name such as ".profile" has an empty base.
void OstrelTravel::SplitFileName(const WString& path, WString& base, WString& extension) {
  const size_t slash = path.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of(u'.');
  base = dot == WString::npos ? name : name.substr(0, dot);
  extension = dot == WString::npos ? WString() : name.substr(dot + 1);
}

// Class 5, operation 12 and type 1 of a filter lead to the folders zsdk_operations, filters, 5, 12
// and 1, then to the MD5 levels unless the paths are simple. The numbers are decimal.
void OstrelTravel::OperationsPath(const WString& folder, bool simplePaths, bool isFilter, uint64_t classId,
                                  uint64_t operationId, uint32_t operationType, const char* md5, WriteJob& job) {
  PathBuilder(folder, job)
      .Folder("zsdk_operations")
      .Folder(isFilter ? "filters" : "notifications")
      .Number(classId)
      .Number(operationId)
      .Number(operationType)
      .File(simplePaths, md5, ".json");
}

void OstrelTravel::PoliciesPath(const WString& folder, bool simplePaths, const char* md5, WriteJob& job) {
  PathBuilder(folder, job).Folder("zsdk_policies").File(simplePaths, md5, ".json");
}

// Puts the event into the path as it comes, so the caller must have passed it through IsPlainName,
// as RecordProcessRules does.
void OstrelTravel::ProcessesPath(const WString& folder, bool simplePaths, const WChar* event,
                                 const WString& processFile, const char* md5, WriteJob& job) {
  PathBuilder(folder, job)
      .Folder("zsdk_processes")
      .Folder(WString(event != nullptr ? event : u""))
      .Folder(ProcessFolder(processFile))
      .File(simplePaths, md5, ".json");
}

// The path is left without an extension, because RecordConditions forms two files from it.
void OstrelTravel::ConditionsPath(const WString& folder, bool simplePaths, const WString& processFile,
                                  const char* md5, WriteJob& job) {
  PathBuilder(folder, job).Folder("zsdk_conditions").Folder(ProcessFolder(processFile)).File(simplePaths, md5, "");
}

// ---------------------------------------------------------------------------------------------
// Recording

template <typename Build, typename Place>
uint32_t OstrelTravel::Dump(Build build, Place place) {
  std::unique_ptr<WriteJob> job(new (std::nothrow) WriteJob);
  Document document;
  // Tested together: neither the job nor the document is touched before both are known to exist.
  if (job == nullptr || document.value == nullptr) return 22;
  uint32_t status = build(document.value);
  if (status == 0) status = WriteText(document.value, job->text);
  if (status != 0) return status;
  // Room for 32 hex digits and the closing zero. The path can be made only now, since the name
  // depends on the finished text.
  char md5[33];
  Md5HexString(job->text.data(), job->text.size(), md5);
  place(md5, *job);
  // From here the pool may already have run and deleted the job, so nothing may use it afterwards.
  Queue(job.release());
  return 0;
}

uint32_t OstrelTravel::RecordOperation(const void* record, uint64_t size, uint32_t fltumThreadId, bool isFilter,
                                       bool blockingIsEnabled, bool isLowPriorityThread, uint64_t inFilterFlags,
                                       uint64_t outFilterFlags, uint64_t timestamp) {
  // The captures by reference hold because Dump calls both functions before it returns. The record
  // likewise has to live only for this call, as the job keeps just the text made from it.
  const auto build = [&](IValue* document) {
    return BuildOperationDocument(record, size, fltumThreadId, isFilter, blockingIsEnabled, isLowPriorityThread,
                                  inFilterFlags, outFilterFlags, timestamp, document);
  };
  // Read only once the document is built, which checked the record.
  const auto place = [&](const char* md5, WriteJob& job) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    OperationsPath(DumpFolder(), SimplePaths(), isFilter,
                   QB::LoadField<uint64_t>(bytes + offsetof(QB::DriverRecord, OperationClassID)),
                   QB::LoadField<uint64_t>(bytes + offsetof(QB::DriverRecord, OperationID)),
                   QB::LoadField<uint32_t>(bytes + offsetof(QB::DriverRecord, OperationType)), md5, job);
  };
  return Dump(build, place);
}

uint32_t OstrelTravel::RecordPolicy(Policy::IAllRules* rules) {
  return Dump([rules](IValue* document) { return BuildPolicyDocument(rules, document); },
              [this](const char* md5, WriteJob& job) { PoliciesPath(DumpFolder(), SimplePaths(), md5, job); });
}

// The event text becomes a folder: only a plain name may, or the dump lands elsewhere.
uint32_t OstrelTravel::RecordProcessRules(IObject* process, const WChar* event) {
  // Tested before any other work, so a refused event leaves neither a document nor a folder
  // behind.
  if (!IsPlainName(event)) return 16;
  const ProcessParts parts(process);
  const WString processFile = ProcessFile(parts.props);
  return Dump([&parts](IValue* document) { return BuildProcessDocument(parts.props, parts.rules, document); },
              [&](const char* md5, WriteJob& job) {
                ProcessesPath(DumpFolder(), SimplePaths(), event, processFile, md5, job);
              });
}

// The raw data names both files; the ".dat" job makes the folders too, since with several pool
// threads it may run before the ".json" one.
uint32_t OstrelTravel::RecordConditions(IObject* process, uint32_t oldCrc32, uint32_t newCrc32,
                                        const void* conditions, const void* data, uint64_t size) {
  if (conditions == nullptr || (data == nullptr && size != 0)) return 16;
  const ProcessParts parts(process);
  const WString processFile = ProcessFile(parts.props);
  std::unique_ptr<WriteJob> json(new (std::nothrow) WriteJob);
  std::unique_ptr<WriteJob> raw(new (std::nothrow) WriteJob);
  Document document;
  if (json == nullptr || raw == nullptr || document.value == nullptr) return 22;
  // A copy, because the block belongs to the caller's call while the job may run later.
  raw->text.assign(static_cast<const char*>(data), size);
  Util::IIDGen* names = nullptr;
  {
    SRWSharedGuard guard(folderLock_);
    names = names_;
    // A reference of its own lets the long build run without the lock, even if Stop releases
    // names_ meanwhile.
    if (names != nullptr) names->AddRef();
  }
  // The interface passes the writer as a plain pointer, so nothing here can test its type: it must
  // really be a QB::ProcessPolicies::Writer. The writer is read only during this call.
  const WriterConditionSets sets(*static_cast<const QB::ProcessPolicies::Writer*>(conditions));
  uint32_t status = BuildConditionsDocument(parts.props, parts.rules, oldCrc32, newCrc32, &sets, names, document.value);
  if (names != nullptr) names->Release();
  if (status == 0) status = WriteText(document.value, json->text);
  if (status != 0) return status;
  char md5[33];
  // Of the raw block and not of the JSON, whose time stamp changes from call to call. The same
  // block of the same program therefore leads to the same two file paths again.
  Md5HexString(raw->text.data(), raw->text.size(), md5);
  ConditionsPath(DumpFolder(), SimplePaths(), processFile, md5, *json);
  raw->directories = json->directories;
  // Taken before the line below changes json->path; in the other order the raw file would end in
  // ".json.dat".
  raw->path = json->path + u".dat";
  json->path += u".json";
  // Both jobs are queued only after everything that can fail is done, so a failed call leaves
  // neither file of the pair.
  Queue(json.release());
  Queue(raw.release());
  return 0;
}

}  // namespace Z::Debug
