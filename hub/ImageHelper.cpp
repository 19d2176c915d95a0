/*
 * Builds the image object for one driver record, either a process start or an image load.
 * CreateImage makes an empty object, has WriteFileProps fill in the file and its volume, then
 * WriteStartProps or WriteParentPuid, and ends with the process manager's load, ancestry and save
 * steps. What one step learns stays in a Facts on the stack for the steps after it, so their order
 * matters. The interfaces in the fields come from Init and go back in Uninit, and CreateImage
 * refuses to run without them. A fact that cannot be had is left out or written as zero or empty
 * text; it does not fail the image.
 */
#include "hub/ImageHelper.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "cx/FSHelper.h"
#include "cx/ShortWideText.h"
#include "cx/Logger.h"
#include "cx/WideToUtf8.h"
#include "cx/ZHexBinStr.h"
#include "hub/IOperation.h"
#include "hub/IProcessStartInfoEx.h"
#include "hub/RecordText.h"
#include "paths/IVolumeDesignators.h"
#include "paths/VolumeInfo.h"
#include "platform/Files.h"
#include "platform/Native.h"
#include "platform/Security.h"
#include "process/IAllRules.h"
#include "process/IImage.h"
#include "process/IInternal.h"
#include "process/IInternalManager.h"
#include "process/IManager.h"
#include "process/IReader.h"
#include "sdk/IObjectManager.h"
#include "sdk/IUtilTime.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace Z::QB {
namespace {

constexpr const char* kTag = ImageHelper::kTag;
constexpr const char* kImageClass = "Z.Image.Image";
constexpr uint32_t kFileSystemNtfs = 2;
constexpr uint32_t kMissingValue = 17;
constexpr uint32_t kShareAll = Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete;
constexpr uint32_t kFileSequentialOnly = 0x4;
constexpr uint32_t kNtOpenOptions =
    Platform::kFileNonDirectoryFile | Platform::kFileSynchronousIoNonalert | kFileSequentialOnly;

// Fixed indexes of a process-start record, outside the maps.
constexpr uint64_t kStartPid = 1;
constexpr uint64_t kStartDosPath = 13;
constexpr uint64_t kStartSid = 14;
constexpr uint64_t kStartCommandLine = 15;
constexpr uint64_t kStartTime = 17;
constexpr uint64_t kStartProcessUid = 18;
// Of an image-load record.
constexpr uint64_t kLoadZoneIdentifier = 16;

// A property name with its length, so that setting it needs no measuring.
template <size_t N>
constexpr Props::View PropName(const char (&text)[N]) {
  // N counts the closing zero, so "pid" arrives with N = 4 and gets length 3.
  return Props::View{static_cast<uint16_t>(N - 1), text};
}

// The properties the helper writes.
constexpr Props::View kPropActive = PropName("active");
constexpr Props::View kPropScanId = PropName("scan_id");
constexpr Props::View kPropParentPid = PropName("parent_pid");
constexpr Props::View kPropSignatureLevel = PropName("signature.level");
constexpr Props::View kPropFileSize = PropName("file.size");
constexpr Props::View kPropFileNtpath = PropName("file.ntpath");
constexpr Props::View kPropFilePath = PropName("file.path");
constexpr Props::View kPropVolumeSerialnumber = PropName("volume.serialnumber");
constexpr Props::View kPropVolumeFilesystem = PropName("volume.filesystem");
constexpr Props::View kPropVolumeNtfsJournalId = PropName("volume.ntfs_journal_id");
constexpr Props::View kPropFileNtfsId = PropName("file.ntfs_id");
constexpr Props::View kPropFileNtfsUsn = PropName("file.ntfs_usn");
constexpr Props::View kPropVolumeGuid = PropName("volume.guid");
constexpr Props::View kPropFlags = PropName("flags");
constexpr Props::View kPropVolumeHotplug = PropName("volume.hotplug");
constexpr Props::View kPropFileZoneIdentifier = PropName("file.zone_identifier");
constexpr Props::View kPropVolumeType = PropName("volume.type");
constexpr Props::View kPropStartTime = PropName("start_time");
constexpr Props::View kPropStartTimeNs = PropName("start_time_ns");
constexpr Props::View kPropPid = PropName("pid");
constexpr Props::View kPropCmdline = PropName("cmdline");
constexpr Props::View kPropUserSid = PropName("user.sid");
constexpr Props::View kPropPuid = PropName("puid");
constexpr Props::View kPropParentPuid = PropName("parent_puid");

// The typed getters in this file run only after this check, so a value of another type is treated
// as missing and not read as something it is not.
bool Has(IOperation* operation, uint64_t index, uint32_t type) { return operation->ValueType(index) == type; }

// A number of the record, 0 when it is missing.
int64_t Int64Value(IOperation* operation, uint64_t index) {
  return Has(operation, index, kValueInt64) ? operation->GetValueInt64(index) : 0;
}
uint32_t UInt32Value(IOperation* operation, uint64_t index) {
  return Has(operation, index, kValueUInt32) ? operation->GetValueUInt32(index) : 0;
}

// A wide text the helper keeps while it works, copied out of the record (whose texts need not
// be aligned).
using FactText = ShortWideText<260>;

// A wide value of the record; false when it is missing.
bool WideValue(IOperation* operation, uint64_t index, FactText& out) {
  if (!Has(operation, index, kValueWString)) return false;
  const WChar* text = operation->GetValueWString(index);
  // When the text cannot be kept, `out` becomes empty but the result is still true, because the
  // record does hold the value. A caller that needs the text itself has to test it for empty, as
  // WriteFileProps does with the DOS path.
  if (!out.Assign(text, RecordTextLength(text, operation->GetValueWStringLength(index)))) out.Assign(nullptr, 0);
  return true;
}

// A property set and given flag 1 with one look-up; `set` gives it its value.
template <typename Set>
void SetFlagged(Props::IProps* props, const Props::View* name, Set set) {
  Props::IProp* prop = nullptr;
  // Without a property there is nothing to flag, so `set` is not called and the image goes on
  // without it.
  if (props->GetOrAddProp(name, &prop) != 0) return;
  (void)set(*prop);
  (void)prop->SetFlag(1);
}

// A UTF-8 text as a string property; beyond what a counted setter takes, the measuring setter
// answers for it.
void SetText(Props::IProps* props, const Props::View* name, const char* text, size_t length) {
  // Text narrowed on the stack has no closing zero. At no more than kStackText (512) characters it
  // takes this counted branch; only a String can be long enough for the other one.
  if (length <= UINT16_MAX) {
    (void)props->SetString(name, text, static_cast<uint16_t>(length));
  } else {
    (void)props->SetString(name, text);
  }
}

// Narrows `length` units (none of them zero) read bytewise from `units` into `out`; false as
// soon as one is not ASCII, whose UTF-8 form is then the converter's to make.
static_assert(std::endian::native == std::endian::little, "record texts are UTF-16LE, read four units a word");
// `out` must have room for `length` characters and gets no closing zero. After a false result it
// may be partly filled and must not be used.
bool NarrowAscii(const void* units, size_t length, char* out) {
  const auto* bytes = static_cast<const uint8_t*>(units);
  size_t i = 0;
  // Four units at a time while all of them are ASCII (the text holds no zero unit).
  for (; length - i >= 4; i += 4) {
    uint64_t group;
    std::memcpy(&group, bytes + 2 * i, sizeof group);
    // The mask keeps bits 7 to 15 of each unit, which are clear just for values below 0x80. 'A'
    // (0x0041) leaves 0 and passes; 0x00E9 leaves 0x0080 and ends the narrowing.
    if ((group & 0xFF80FF80FF80FF80) != 0) return false;
    out[i] = static_cast<char>(group);
    // In a little-endian word the first unit lies in the lowest 16 bits, so each shift by another
    // 16 brings the next unit's low byte down.
    out[i + 1] = static_cast<char>(group >> 16);
    out[i + 2] = static_cast<char>(group >> 32);
    out[i + 3] = static_cast<char>(group >> 48);
  }
  // Takes the zero to three units left over: for a length of 10 the loop above handles 0 to 7 and
  // this one 8 and 9.
  for (; i < length; ++i) {
    WChar unit;
    std::memcpy(&unit, bytes + 2 * i, sizeof unit);
    if (unit >= 0x80) return false;
    out[i] = static_cast<char>(unit);
  }
  return true;
}

// Short ASCII texts, which most paths and command lines are, are narrowed on the stack; any
// other goes through the kit's converter. A failed conversion sets the empty text.
constexpr size_t kStackText = 512;

// Sets a string property to the UTF-8 form of `length` units of wide text without a zero unit.
void SetUtf8(Props::IProps* props, const Props::View* name, const WChar* text, size_t length) {
  char narrow[kStackText];
  if (length <= kStackText && NarrowAscii(text, length, narrow)) return SetText(props, name, narrow, length);
  String utf8;
  if (Str::WideToUtf8(text, utf8, length) != 0) utf8.clear();
  SetText(props, name, utf8.data(), utf8.size());
}

void SetUtf8(Props::IProps* props, const Props::View* name, const WString& text) {
  SetUtf8(props, name, text.data(), text.size());
}

void SetUtf8(Props::IProps* props, const Props::View* name, const FactText& text) {
  SetUtf8(props, name, text.data(), text.size());
}

// A wide value of the record straight into a string property; false when it is missing.
bool SetUtf8Value(IOperation* operation, uint64_t index, Props::IProps* props, const Props::View* name) {
  if (!Has(operation, index, kValueWString)) return false;
  const WChar* text = operation->GetValueWString(index);
  const uint64_t length = RecordTextLength(text, operation->GetValueWStringLength(index));
  char narrow[kStackText];
  if (length <= kStackText && NarrowAscii(text, length, narrow)) {
    SetText(props, name, narrow, length);
    return true;
  }
  // The converter gets a copy and not the record's own text, which may lie at an odd address.
  // NarrowAscii reads bytewise and needs no copy.
  WString copy;
  CopyRecordText(text, length, copy);
  SetUtf8(props, name, copy);
  return true;
}

// A binary SID of the record is converted only when it holds every byte it claims.
bool IsWholeSid(const uint8_t* sid, uint32_t size) {
  // The size test has to come before the reads of sid[0] and sid[1]. A SID is 8 bytes plus 4 for
  // each sub-authority, so S-1-5-18 with one needs 12 bytes, and an account SID with five needs
  // 28.
  if (sid == nullptr || size < 8) return false;
  return sid[0] == 1 && sid[1] <= 15 && size >= 8u + 4u * sid[1];
}

// The GUID of a volume GUID path as the file-system helper's ParseGUID finds it (the first '{',
// the next '}', 36 characters between them), parsed where it lies rather than copied out first.
bool ParseVolumeGuid(const WChar* text, uint8_t (&bytes)[16]) {
  const std::u16string_view path(text);
  const size_t open = path.find(u'{');
  if (open == std::u16string_view::npos) return false;
  const size_t close = path.find(u'}', open + 1);
  // In "\\?\Volume{...}\" the brace opens at 10 and must close at 47, as 47 - 10 - 1 = 36. The 38
  // characters passed below are those 36 and the two braces.
  if (close == std::u16string_view::npos || close - open - 1 != 36) return false;
  return Util::FSHelper::Get().ParseGUIDText(text + open, 38, bytes).IsOk();
}

// The volume's kind from its device type and the hot-plug bit; 0 when no rule gives one.
uint32_t VolumeType(bool hasDeviceType, uint32_t deviceType, bool hotPlug) {
  if (hasDeviceType) {
    switch (deviceType) {
      case 7: case 8: case 9:
        // With the hot-plug bit set, these types leave the switch and end as 4 below; type 7 gives
        // 1 without the bit and 4 with it. The cases that return at once ignore the bit.
        if (!hotPlug) return 1;
        break;
      case 2: case 3: case 51: return 2;
      case 31: case 32: case 45: case 49: return 4;
      case 18: case 20: case 46: return 8;
      case 36: return 16;
      default: break;
    }
  }
  // Reached by a missing or unlisted device type as well, for which the hot-plug bit alone
  // decides.
  return hotPlug ? 4 : 0;
}

// Releases an interface taken from the image when the call ends.
template <typename I>
struct Held {
  // Takes over the reference it is given without adding one. Copying is barred because two holders
  // would release the same reference twice.
  I* p = nullptr;
  Held() = default;
  explicit Held(I* interface) : p(interface) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p != nullptr) p->Release();
  }
  I* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

// The numbers follow the order of ValueMap's fields, so a field moved there must move in both
// tables. The file size, for example, is value 8 of a process start and value 6 of an image load.
const ImageHelper::ValueMap ImageHelper::kProcessStartValues = {8, 12, 10, 11, 6, 7, 16, 2, 9, 3, 32};
const ImageHelper::ValueMap ImageHelper::kImageLoadValues = {6, 10, 2, 5, 7, 8, 12, 1, 3, 9, 15};

// What one CreateImage learns along the way.
struct ImageHelper::Facts {
  const ValueMap* map = nullptr;
  int64_t scanId = 0;
  uint32_t parentPid = 0;
  FactText ntPath;
  FactText dosPath;
  uint32_t fileSystem = 0;
  // `volume` has meaning only while this is true.
  bool volumeKnown = false;
  Paths::VolumeInfo volume;
  // The file id and USN stay 0 on a volume that is not NTFS.
  uint64_t fileId = 0;
  uint64_t usn = 0;
  // `guidText` may point into this text or into `volume`, so it is good only as long as this Facts
  // stays in place.
  FactText volumeGuid;
  // The volume GUID path in use: the record's, or the volume entry's; null when none is known.
  const WChar* guidText = nullptr;
  int64_t startTime = 0;
};

// Each interface is asked for only when the one before it was found, so the first null field names
// the one to log. The internal manager comes last, which is why IsInitialised can test that field
// alone. The fields are overwritten without a release, so a second Init needs an Uninit before it.
uint32_t ImageHelper::Init(IObjectManager* objectManager) {
  objects_ = objectManager;
  designators_ = GetInterface<Paths::IVolumeDesignators>(objectManager);
  if (designators_ != nullptr) time_ = GetInterface<Util::ITime>(objectManager);
  if (time_ != nullptr) manager_ = GetInterface<Process::IManager>(objectManager);
  if (manager_ != nullptr) internalManager_ = GetInterface<Process::IInternalManager>(objectManager);
  const char* missing = designators_ == nullptr ? Paths::IVolumeDesignators::kInterfaceId
                        : time_ == nullptr      ? Util::ITime::kInterfaceId
                        : manager_ == nullptr   ? Process::IManager::kInterfaceId
                        : internalManager_ == nullptr ? Process::IInternalManager::kInterfaceId
                                                      : nullptr;
  if (missing == nullptr) return 0;
  CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", missing);
  (void)Uninit();
  return 23;
}

uint32_t ImageHelper::Uninit() {
  // The interfaces go back in the reverse of the order they were taken. Clearing the fields
  // afterwards lets the destructor call this again after an explicit Uninit, and makes
  // IsInitialised false.
  if (internalManager_ != nullptr) internalManager_->Release();
  if (manager_ != nullptr) manager_->Release();
  if (time_ != nullptr) time_->Release();
  if (designators_ != nullptr) designators_->Release();
  internalManager_ = nullptr;
  manager_ = nullptr;
  time_ = nullptr;
  designators_ = nullptr;
  objects_ = nullptr;
  return 0;
}

// The outputs are written only when both queries succeed, so they never mix a new id with an old
// USN, and the caller's values survive a failure.
uint32_t ImageHelper::ReadNtfsFileIdAndUsn(const WChar* ntPath, uint64_t* fileId, uint64_t* usn) {
  const Util::FSHelper& fs = Util::FSHelper::Get();
  // Sharing read, write and delete lets the open succeed beside handles others already hold for
  // those uses, and does not keep others from opening the file meanwhile.
  Platform::HANDLE file = fs.NtOpenFile(ntPath, kShareAll, kNtOpenOptions);
  if (file == nullptr) return 13;
  uint64_t id = 0, sequence = 0;
  uint32_t status = 0;
  if (!fs.QueryFileInformation(file, id).IsOk() || !fs.ReadFileUSNData(ntPath, file, sequence).IsOk()) status = 23;
  (void)Platform::NtClose(file);
  if (status == 0) {
    *fileId = id;
    *usn = sequence;
  }
  return status;
}

uint32_t ImageHelper::CreateImage(IOperation* operation, IObject** image, bool processStart, String* puid,
                                  uint64_t* startTime) {
  if (image == nullptr || operation == nullptr) return 16;
  if (processStart && (puid == nullptr || startTime == nullptr)) return 16;
  *image = nullptr;
  if (!IsInitialised()) return 18;
  Facts facts;
  facts.map = processStart ? &kProcessStartValues : &kImageLoadValues;

  IObject* object = objects_->CreateObject(kImageClass);
  if (object == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to create object : {1}\n", kImageClass);
    return 23;
  }
  // The steps run in a lambda so that each failure can simply return its status. The Held views
  // inside it are released on that return, before the object's own reference is dropped or handed
  // over below.
  const uint32_t status = [&]() -> uint32_t {
    const Held<Image::IImage> imageView(Z::QueryInterface<Image::IImage>(object));
    if (imageView) (void)imageView->SetObjectManager(objects_);

    if (processStart) {
      const Held<IProcessStartInfoEx> startInfo(Z::QueryInterface<IProcessStartInfoEx>(object));
      if (!startInfo) {
        CX_LOG(CX::Log::kError, kTag, "Failed to get process start info\n");
        return 23;
      }
      // The image keeps its own copy of the record, so it does not depend on the operation
      // afterwards. SetRecord's own codes, 16 and 22, both reach the caller as 23.
      if (startInfo->SetRecord(operation->GetRecord(), operation->GetRecordSize(), operation->GetTimestamp()) != 0) {
        CX_LOG(CX::Log::kError, kTag, "Failed to set process start info\n");
        return 23;
      }
    }

    const Held<Props::IProps> props(Z::QueryInterface<Props::IProps>(object));
    if (!props) {
      CX_LOG(CX::Log::kError, kTag, "Failed to get props\n");
      return 23;
    }
    // Has to run before the other writers: it sets `parentPid`, which WriteParentPuid and
    // EvaluateAncestry use, and the two paths handed to IInternal.
    WriteFileProps(operation, props.p, processStart, facts);
    if (processStart) {
      WriteStartProps(operation, props.p, puid, facts);
      *startTime = static_cast<uint64_t>(facts.startTime);
    } else {
      WriteParentPuid(props.p, facts);
    }

    // Unlike the props and the rules, this interface is optional; an object without it is still
    // completed.
    if (const Held<Process::IInternal> internal(Z::QueryInterface<Process::IInternal>(object)); internal) {
      internal->SetFirstString(facts.dosPath.c_str());
      internal->SetSecondString(facts.ntPath.c_str());
    }

    const Held<Process::IAllRules> rules(Z::QueryInterface<Process::IAllRules>(object));
    if (!rules) {
      CX_LOG(CX::Log::kError, kTag, "Failed to get rules\n");
      return 23;
    }
    (void)rules->Attach(objects_, object);
    (void)manager_->LoadProps(object, nullptr);
    // An image load has no start time and `facts.startTime` is still 0 there, so the largest int64
    // is passed in its place.
    const int64_t ancestryTime = processStart ? facts.startTime : std::numeric_limits<int64_t>::max();
    (void)internalManager_->EvaluateAncestry(processStart, object, facts.parentPid, ancestryTime, false, false);
    // Saving comes last, after the loaded properties and the ancestry step. Of the manager's steps
    // only this status counts: when it is not 0, the image is released and the caller gets the
    // status.
    return manager_->SaveProps(object);
  }();
  if (status != 0) {
    object->Release();
    return status;
  }
  *image = object;
  return 0;
}

// The properties both kinds of record give: the file, its volume and the flags.
void ImageHelper::WriteFileProps(IOperation* operation, Props::IProps* props, bool processStart, Facts& facts) {
  const ValueMap& map = *facts.map;
  facts.scanId = Int64Value(operation, map.scanId);
  // For an image load this is the process that maps the image. The pid of a newly started process
  // is a separate value, read in WriteStartProps.
  facts.parentPid = operation->GetProcessId();
  (void)props->SetBool(&kPropActive, true);
  (void)props->SetInt64(&kPropScanId, facts.scanId);
  (void)props->SetUInt32(&kPropParentPid, facts.parentPid);

  if (Has(operation, map.signatureLevel, kValueUInt8)) {
    const uint32_t level = operation->GetValueUInt8(map.signatureLevel);
    SetFlagged(props, &kPropSignatureLevel, [level](Props::IProp& prop) { return prop.SetUInt32(level); });
  }
  // A missing size is written as 0, whereas a missing signature level above leaves its property
  // out.
  const auto fileSize = static_cast<uint64_t>(Int64Value(operation, map.fileSize));
  SetFlagged(props, &kPropFileSize, [fileSize](Props::IProp& prop) { return prop.SetUInt64(fileSize); });

  if (!WideValue(operation, map.ntPath, facts.ntPath)) {
    CX_LOG(CX::Log::kError, kTag, "Get val ntpath scanid({1}) ppid({2}) error({3})", facts.scanId, facts.parentPid,
           kMissingValue);
  }
  SetUtf8(props, &kPropFileNtpath, facts.ntPath);

  if (processStart) {
    if (!WideValue(operation, kStartDosPath, facts.dosPath)) {
      CX_LOG(CX::Log::kError, kTag, "Get val dospath scanid({1}) ppid({2}) ntpath({3}) error({4})", facts.scanId,
             facts.parentPid, facts.ntPath.c_str(), kMissingValue);
    }
  }
  // An image load always comes this way, since no DOS path is read from its record; a process
  // start only when its own is missing or empty. If the look-up fails as well, file.path is set to
  // empty text.
  if (facts.dosPath.empty() && !facts.ntPath.empty()) {
    WString found;
    const uint32_t status = designators_->GetDosPathFromNTPath(facts.ntPath.c_str(), found);
    if (status != 0) {
      CX_LOG(CX::Log::kError, kTag, "GetDosPathFromNTPath ntpath({1}) error({2})", facts.ntPath.c_str(), status);
    } else {
      facts.dosPath.Take(std::move(found));
    }
  }
  SetUtf8(props, &kPropFilePath, facts.dosPath);

  (void)props->SetUInt32(&kPropVolumeSerialnumber, UInt32Value(operation, map.serialNumber));

  // Called from up to three places below. An entry once found is not fetched again, while a failed
  // look-up is tried anew at the next call.
  const auto lookUpVolume = [&] {
    if (!facts.volumeKnown && !facts.ntPath.empty()) {
      facts.volumeKnown = designators_->GetVolumeInfoByNTPath(facts.ntPath.c_str(), facts.volume) == 0;
    }
  };
  facts.fileSystem = UInt32Value(operation, map.fileSystem);
  // Code 0 counts as unknown, whether the record holds it or lacks the value.
  if (facts.fileSystem == 0 && !facts.ntPath.empty()) {
    lookUpVolume();
    if (facts.volumeKnown) facts.fileSystem = facts.volume.fileSystemType;
  }
  if (facts.fileSystem == 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get file system for dos({1}) nt({2})", facts.dosPath.c_str(),
           facts.ntPath.c_str());
  }
  (void)props->SetUInt32(&kPropVolumeFilesystem, facts.fileSystem);

  const bool ntfs = facts.fileSystem == kFileSystemNtfs;
  if (ntfs) {
    // The journal id comes from the volume entry alone, so the entry is needed even when the
    // record named the file system.
    lookUpVolume();
    if (facts.volumeKnown) {
      (void)props->SetInt64(&kPropVolumeNtfsJournalId, static_cast<int64_t>(facts.volume.journalId));
    }
    facts.fileId = static_cast<uint64_t>(Int64Value(operation, map.fileId));
    facts.usn = static_cast<uint64_t>(Int64Value(operation, map.usn));
    bool known = facts.fileId != 0;
    // Id 0 means the record has none, and only then is the file opened. The read replaces both
    // numbers, so a record with id 0 and USN 500 loses the 500 and gets the file's pair. If the
    // read fails, neither property is written.
    if (!known) known = ReadNtfsFileIdAndUsn(facts.ntPath.c_str(), &facts.fileId, &facts.usn) == 0 && facts.fileId != 0;
    if (known) {
      (void)props->SetInt64(&kPropFileNtfsId, static_cast<int64_t>(facts.fileId));
      (void)props->SetInt64(&kPropFileNtfsUsn, static_cast<int64_t>(facts.usn));
    }
  }

  // The record's GUID path is used on every file system, the volume entry's only on NTFS.
  if (WideValue(operation, map.volumeGuid, facts.volumeGuid)) {
    facts.guidText = facts.volumeGuid.c_str();
  } else if (ntfs) {
    lookUpVolume();
    if (facts.volumeKnown) facts.guidText = facts.volume.guidName.c_str();
  }
  uint8_t bytes[16] = {};
  if (facts.guidText != nullptr && ParseVolumeGuid(facts.guidText, bytes)) {
    (void)props->SetBlob(&kPropVolumeGuid, bytes, static_cast<uint16_t>(sizeof bytes));
  }

  // The two kinds of record place their bits differently. For a process start, flags 0x4010 have
  // bits 14 and 4 set and give both a zone identifier and hot-plug. An image load has hot-plug in
  // bit 3, so 0x8 sets it, and keeps the zone identifier in a value of its own.
  const uint32_t flags = UInt32Value(operation, map.flags);
  bool hotPlug = false;
  bool zoneIdentifier = false;
  if (processStart) {
    (void)props->SetUInt32(&kPropFlags, flags);
    hotPlug = (flags >> 4 & 1) != 0;
    zoneIdentifier = (flags >> 14 & 1) != 0;
  } else {
    hotPlug = (flags >> 3 & 1) != 0;
    zoneIdentifier = (UInt32Value(operation, kLoadZoneIdentifier) & 1) != 0;
  }
  SetFlagged(props, &kPropVolumeHotplug, [hotPlug](Props::IProp& prop) { return prop.SetBool(hotPlug); });
  (void)props->SetBool(&kPropFileZoneIdentifier, zoneIdentifier);

  const bool hasDeviceType = Has(operation, map.deviceType, kValueUInt32);
  const uint32_t volumeType = VolumeType(hasDeviceType, UInt32Value(operation, map.deviceType), hotPlug);
  // 0 means that no rule matched, and the property is then left out.
  if (volumeType != 0) (void)props->SetUInt32(&kPropVolumeType, volumeType);
}

// The new process's own facts: times, ids, command line, user and process UID.
void ImageHelper::WriteStartProps(IOperation* operation, Props::IProps* props, String* puid, Facts& facts) {
  // The number is kept as the record gives it for start_time_ns, for CreateImage's `startTime` and
  // for the ancestry step; only start_time gets the converted milliseconds.
  facts.startTime = Int64Value(operation, kStartTime);
  uint64_t milliseconds = 0;
  (void)time_->FromFileTime(static_cast<uint64_t>(facts.startTime), &milliseconds);
  (void)props->SetUInt64(&kPropStartTime, milliseconds);
  (void)props->SetUInt64(&kPropStartTimeNs, static_cast<uint64_t>(facts.startTime));

  (void)props->SetUInt32(&kPropPid, UInt32Value(operation, kStartPid));
  (void)SetUtf8Value(operation, kStartCommandLine, props, &kPropCmdline);

  if (Has(operation, kStartSid, kValueBuffer)) {
    const uint8_t* sid = operation->GetValueBuffer(kStartSid);
    char* text = nullptr;
    // ConvertSidToStringSidA is given no size and trusts the count inside the SID, so the length
    // is checked first. The text it allocates must go back through LocalFree.
    if (IsWholeSid(sid, operation->GetValueBufferSize(kStartSid)) && Platform::ConvertSidToStringSidA(sid, &text)) {
      (void)props->SetString(&kPropUserSid, text);
      (void)Platform::LocalFree(text);
    }
  }

  // A start without a process UID is logged but still gives an image; `puid` keeps what the caller
  // put there.
  if (!Has(operation, kStartProcessUid, kValueBuffer)) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get process UID");
    return;
  }
  const uint8_t* bytes = operation->GetValueBuffer(kStartProcessUid);
  const uint64_t count = bytes != nullptr ? operation->GetValueBufferSize(kStartProcessUid) : 0;
  // Two digits for each byte: 16 bytes make 32 characters, and the bytes 0A F3 become "0AF3". With
  // no bytes the encoder is skipped and the property is set to empty text.
  puid->resize(2 * count);
  const Str::HexBinStr hex(Str::HexBinStr::kUpperCase);
  if ((count != 0 && hex.Encode(bytes, count, puid->data(), puid->size()) != 0) ||
      props->SetString(&kPropPuid, puid->c_str()) != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to set process UID");
  }
}

// The process that maps the image gives the image its puid, when it is known and has one.
void ImageHelper::WriteParentPuid(Props::IProps* props, const Facts& facts) {
  // The reader and the properties taken from it each hold a reference and are released separately.
  // The puid is copied over before either release, because the text is obtained from the parent.
  if (Process::IReader* reader = manager_->GetReaderByPid(facts.parentPid)) {
    if (Props::IProps* parent = Z::QueryInterface<Props::IProps>(reader->GetObject())) {
      if (parent->IsType(Props::kTypeString, &kPropPuid)) {
        (void)props->SetString(&kPropParentPuid, parent->GetString(&kPropPuid, nullptr, nullptr));
      }
      parent->Release();
    }
    reader->Release();
  }
  // Tested first so that the arguments are not put together for a message nobody writes.
  if (CX::Log::Logger::IsWritten(CX::Log::kDebug)) {
    CX_LOG(CX::Log::kDebug, kTag,
           "LoadImageFilterCallback PID {1} NTFSFileID {2} USN {3} VolumeFileSystem {4} ImageName {5} "
           "ImageVolumeGUID {6} nJournalID {7}",
           facts.parentPid, facts.fileId, facts.usn, facts.fileSystem, facts.dosPath.c_str(),
           facts.guidText != nullptr ? facts.guidText : u"", facts.volumeKnown ? facts.volume.journalId : uint64_t{0});
  }
}

}  // namespace Z::QB
