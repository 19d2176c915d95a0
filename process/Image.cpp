#include "process/Image.h"

#include <cstring>
#include <iterator>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "hub/IQB.h"
#include "hub/ProcessStartInfo.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/Security.h"
#include "process/AllRules.h"
#include "process/CustomData.h"
#include "process/Internal.h"
#include "process/LayerRules.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "values/IProps.h"
#include "values/PropsV1.h"

namespace Z::Image {

// The inner classes in the order they are made, searched and released: the facades go before
// the rule store, so each can clear its layer as it ends.
template <typename... Inner>
struct InnerClasses {
  static constexpr size_t kCount = sizeof...(Inner);
  // What an image made with its inner objects in its own block needs for them.
  static constexpr uint64_t kRoom = (PlacedBlockBytes(sizeof(Inner)) + ...);
  // Their sizes, counted with the image's.
  static constexpr uint64_t kSizes = (sizeof(Inner) + ...);
  // Their factories, for an image whose block holds only itself.
  static constexpr ObjectFactoryFn kFactories[] = {&Inner::Factory...};
};

namespace {

using Inners = InnerClasses<Props::PropsV1, QB::ProcessStartInfo, Process::HighPriorityRules,
                            Process::IntegratorRules, Process::LowPriorityRules, Process::PersistentRules,
                            Process::SDKRules, Process::AllRules, Process::CustomData, Process::Internal>;

using Platform::HANDLE;

constexpr const char* kTag = "Z.Image.Image";
const SDK::ClassRegistration kRegistration{Image::kClassId, &Image::Create};

// Where the rule objects stand in that list.
constexpr size_t kPropsAt = 0, kHighPriorityAt = 2, kIntegratorAt = 3, kLowPriorityAt = 4, kPersistentAt = 5,
                 kSDKAt = 6, kStoreAt = 7, kInternalAt = 9;
static_assert(Inners::kFactories[kPropsAt] == &Props::PropsV1::Factory &&
              Inners::kFactories[kStoreAt] == &Process::AllRules::Factory &&
              Inners::kFactories[kInternalAt] == &Process::Internal::Factory);

// Links a facade that was made (a missing one is skipped).
template <typename Facade>
void Link(IObject* facade, Process::IAllRules* store) {
  if (facade != nullptr) static_cast<Facade*>(facade)->Link(store);
}

// Property types the file side reads.
constexpr uint32_t kTypeUInt32 = 7;
constexpr uint32_t kTypeInt64 = 8;
constexpr uint32_t kTypeUInt64 = 9;
constexpr uint32_t kTypeString = 14;
// "volume.type" bit of a remote volume.
constexpr uint32_t kRemoteVolume = 8;

// The request of the driver roads: the scan id and 32 zero bytes.
constexpr uint32_t kDriverRequestSize = 40;

// NtOpenFile options of the user-mode road: FILE_NON_DIRECTORY_FILE,
// FILE_SYNCHRONOUS_IO_NONALERT and FILE_RANDOM_ACCESS.
constexpr uint32_t kNtOpenOptions = 0x860;

// The string property, "" when it is absent or of another type.
const char* Text(const Props::IProps* props, const char* name) {
  if (props == nullptr || !props->IsType(kTypeString, name)) return "";
  static const Props::View kEmpty{0, ""};
  const Props::View* view = props->GetString(name, nullptr, &kEmpty);
  return view != nullptr && view->data != nullptr ? view->Chars() : "";
}

int64_t ScanId(const Props::IProps* props) {
  return props != nullptr ? props->GetInt64("scan_id", nullptr, 0) : 0;
}

uint64_t FileSize(const Props::IProps* props) {
  return props != nullptr ? props->GetUInt64("file.size", nullptr, 0) : 0;
}

uint64_t LoadU64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void CloseAndClear(HANDLE& handle) {
  if (handle != nullptr) Platform::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// One block for the image and its ten inner objects, the usual case; without memory for it,
// the image and each inner object in blocks of their own.
IObject* Image::Create(IObject* outer) {
  if (Image* image = MakeWithRoom(outer, Inners::kRoom, Inners::kSizes)) return image;
  return Make(outer, nullptr);
}

template <typename... Inner>
void Image::AggregateInPlace(void* room, InnerClasses<Inner...>, IObject** made) {
  auto* at = static_cast<uint8_t*>(room);
  size_t i = 0;
  ((made[i++] = AggregateIn<Inner>(at), at += PlacedBlockBytes(sizeof(Inner))), ...);
}

// Builds the ten inner objects in their order, then links each facade to the rule store. The
// objects just made are linked as they came: the same objects a search by class id would find,
// without ten text comparisons per link on every process start.
Image::Image(void* room) {
  IObject* made[Inners::kCount];
  (void)ReserveInner(static_cast<uint32_t>(Inners::kCount));
  if (room != nullptr) {
    AggregateInPlace(room, Inners{}, made);
  } else {
    for (size_t i = 0; i < Inners::kCount; ++i) made[i] = Aggregate(Inners::kFactories[i]);
  }
  Process::IAllRules* store =
      made[kStoreAt] != nullptr ? static_cast<Process::AllRules*>(made[kStoreAt]) : nullptr;
  Link<Process::HighPriorityRules>(made[kHighPriorityAt], store);
  Link<Process::IntegratorRules>(made[kIntegratorAt], store);
  Link<Process::LowPriorityRules>(made[kLowPriorityAt], store);
  Link<Process::PersistentRules>(made[kPersistentAt], store);
  Link<Process::SDKRules>(made[kSDKAt], store);
  if (made[kPropsAt] != nullptr) props_ = static_cast<Props::PropsV1*>(made[kPropsAt]);
  if (made[kInternalAt] != nullptr) internal_ = static_cast<Process::Internal*>(made[kInternalAt]);
}

// The file is closed for good before the template releases the inner objects.
Image::~Image() { (void)Close(true); }

Props::IProps* Image::FindProps() const { return props_; }

const WChar* Image::GetFirstString() { return internal_ != nullptr ? internal_->GetFirstString() : nullptr; }

const WChar* Image::GetSecondString() { return internal_ != nullptr ? internal_->GetSecondString() : nullptr; }

uint32_t Image::SetObjectManager(IObjectManager* manager) {
  objectManager_ = manager;
  return 0;
}

// --- Opening ---

// The roads are tried in order, KM's section before its file handle, then UM; the first that
// succeeds opens the image, and a failed one leaves nothing behind. Flags that name no road, or
// KM alone without a scan id, would open nothing: they are refused instead of passing as success.
uint32_t Image::Open(uint64_t flags) {
  Props::IProps* props = FindProps();
  if (props == nullptr) return 17;
  const char* path = Text(props, "file.path");
  if (open_) {
    const uint32_t count = openCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    CX_LOG(CX::Log::kDebug, kTag, "Image::Open refcount({1}) scanid({2}) path({3})", count, ScanId(props), path);
    return 0;
  }
  const bool km = (flags & OpenFlags::KM) != 0;
  const bool um = (flags & OpenFlags::UM) != 0;
  if (!km && !um) return 16;

  Road opened = Road::kNone;
  uint32_t status = 0;
  if (km) {
    if (props->IsType(kTypeInt64, "scan_id")) {
      opened = OpenByDriver(props, path, status);
    } else {
      CX_LOG(CX::Log::kWarning, kTag, "Image::Open scanid prop missing path({1})", path);
      if (!um) return 3;
    }
  }
  if (opened == Road::kNone && um) {
    status = OpenFileUM(props);
    if (status == 0) {
      opened = Road::kUserMode;
    } else {
      CX_LOG(CX::Log::kError, kTag, "Image::Open OpenFile UM error({1}) filesize({2}) path({3})", status,
             FileSize(props), path);
    }
  }
  if (opened == Road::kNone) return status;

  const uint32_t added = (flags & OpenFlags::KeepOpen) != 0 ? 2 : 1;
  const uint32_t count = openCount_.fetch_add(added, std::memory_order_relaxed) + added;
  open_ = true;
  flags_ = flags;
  LogOpened(opened, count, props, path);
  return 0;
}

// The section when the file's size is known, then the driver's file handle. The road that
// opened, or kNone with the status of the last failure.
Image::Road Image::OpenByDriver(const Props::IProps* props, const char* path, uint32_t& status) {
  const int64_t scanId = ScanId(props);
  if (props->IsType(kTypeUInt64, "file.size")) {
    status = OpenSection(scanId, FileSize(props));
    if (status == 0) return Road::kSection;
    CX_LOG(CX::Log::kError, kTag, "Image::Open OpenSection error({1}) scanid({2}) filesize({3}) path({4})", status,
           scanId, FileSize(props), path);
  } else {
    CX_LOG(CX::Log::kWarning, kTag, "Image::Open filesize prop missing scanid({1}) path({2})", scanId, path);
  }
  status = OpenFileKM(scanId);
  if (status == 0) return Road::kDriverFile;
  CX_LOG(CX::Log::kError, kTag, "Image::Open OpenFile KM error({1}) scanid({2}) filesize({3}) path({4})", status,
         scanId, FileSize(props), path);
  return Road::kNone;
}

// Each road's line is a call site of its own, so that its trace message keeps its own identity.
void Image::LogOpened(Road road, uint32_t count, const Props::IProps* props, const char* path) {
  const int64_t scanId = ScanId(props);
  const uint64_t fileSize = FileSize(props);
  switch (road) {
    case Road::kSection:
      CX_LOG(CX::Log::kDebug, kTag,
             "Image::Open OpenSection refcount({1}) scanid({2}) m_pFile({3:X}) m_pFileMap({4:X}) "
             "m_pMapData({5:X}) m_cbMapSize({6}) filesize({7}) path({8})",
             count, scanId, file_, fileMap_, mapData_, mapSize_, fileSize, path);
      break;
    case Road::kDriverFile:
      CX_LOG(CX::Log::kDebug, kTag,
             "Image::Open OpenFile KM refcount({1}) scanid({2}) m_pFile({3:X}) m_pFileMap({4:X}) "
             "m_pMapData({5:X}) m_cbMapSize({6}) filesize({7}) path({8})",
             count, scanId, file_, fileMap_, mapData_, mapSize_, fileSize, path);
      break;
    case Road::kUserMode:
      CX_LOG(CX::Log::kDebug, kTag,
             "Image::Open OpenFile UM refcount({1}) scanid({2}) m_pFile({3:X}) m_pFileMap({4:X}) "
             "m_pMapData({5:X}) m_cbMapSize({6}) filesize({7}) path({8})",
             count, scanId, file_, fileMap_, mapData_, mapSize_, fileSize, path);
      break;
    case Road::kNone:
      break;
  }
}

uint32_t Image::OpenSection(int64_t scanId, uint64_t fileSize) {
  uint8_t reply[32];
  if (const uint32_t status = QueryDriver(QB::kCommandOpenSection, scanId, reply)) return status;
  const uint64_t section = LoadU64(reply + 8);
  if (section == 0) return 14;
  fileMap_ = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(section));
  const int64_t dataSize = static_cast<int64_t>(LoadU64(reply + 24));
  const int64_t bound = static_cast<int64_t>(fileSize);
  mapSize_ = static_cast<uint64_t>(dataSize < bound ? dataSize : bound);
  return 0;
}

uint32_t Image::CreateHandle(int64_t scanId, HANDLE* handle) {
  uint8_t reply[32];
  if (const uint32_t status = QueryDriver(QB::kCommandCreateHandle, scanId, reply)) return status;
  const uint64_t value = LoadU64(reply + 8);
  if (value == 0) return 13;
  *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  return 0;
}

// The driver interface is looked up anew for each command and released after it; its answer is
// passed on unchanged.
uint32_t Image::QueryDriver(uint32_t command, int64_t scanId, uint8_t (&reply)[32]) {
  std::memset(reply, 0, sizeof reply);
  QB::IQB* driver = GetInterface<QB::IQB>(objectManager_);
  if (driver == nullptr) return 18;
  uint8_t request[kDriverRequestSize] = {};
  std::memcpy(request, &scanId, sizeof scanId);
  const uint32_t status = driver->QueryDriverInfo(command, request, sizeof request, reply, sizeof reply);
  driver->Release();
  return status;
}

uint32_t Image::OpenFileKM(int64_t scanId) {
  uint32_t status = CreateHandle(scanId, &file_);
  if (status == 0 && !open_) {
    int64_t size = 0;
    if (Platform::GetFileSizeEx(file_, &size)) {
      mapSize_ = static_cast<uint64_t>(size);
    } else {
      status = 23;
    }
  }
  if (status != 0) {
    CloseAndClear(file_);
    handleRequested_ = false;
  }
  return status;
}

// The NT path when there is one (the DOS path is then never tried), else the DOS path; on a
// remote volume as the parent process's user. A failed open ends the impersonation at once; a
// successful one keeps it until the last Close.
uint32_t Image::OpenFileUM(const Props::IProps* props) {
  if (!props->IsType(kTypeString, "file.ntpath") && !props->IsType(kTypeString, "file.path")) return 19;
  const char* ntPath = Text(props, "file.ntpath");
  const char* path = Text(props, "file.path");
  if (props->IsType(kTypeUInt32, "parent_pid") && props->IsType(kTypeUInt32, "volume.type") &&
      (props->GetUInt32("volume.type", nullptr, 0) & kRemoteVolume) != 0) {
    Impersonate(props, ntPath, path);
  }

  uint32_t status = 0;
  if (ntPath[0] != '\0') {
    WString wide;
    status = Str::UTF8ToWString(ntPath, wide);
    if (status == 0) {
      file_ = Util::FSHelper::Get().NtOpenFile(wide.c_str(), Platform::kFileShareRead, kNtOpenOptions);
      if (file_ == nullptr) {
        handleRequested_ = false;
        status = 13;
      } else if (!open_) {
        int64_t size = 0;
        if (Platform::GetFileSizeEx(file_, &size)) {
          mapSize_ = static_cast<uint64_t>(size);
        } else {
          CloseAndClear(file_);
          handleRequested_ = false;
          status = 13;
        }
      }
    }
  } else if (path[0] != '\0') {
    status = OpenFile(path);
  } else {
    status = 16;
  }
  if (status == 0) return 0;
  if (impersonating_) {
    EndImpersonation();
    CX_LOG(CX::Log::kDebug, kTag, "RevertToSelf pid({1}) ntpath({2}) path({3})",
           props->GetUInt32("parent_pid", nullptr, 0), ntPath, path);
  }
  return status;
}

// Impersonation failures are no statuses: they are logged and the open goes on under the kit's
// own account, with no handle left behind.
void Image::Impersonate(const Props::IProps* props, const char* ntPath, const char* path) {
  const uint32_t pid = props->GetUInt32("parent_pid", nullptr, 0);
  CX_LOG(CX::Log::kVerbose, kTag, "REMOTE PATH ntpath({1}) path({2})", ntPath, path);
  process_ = Platform::OpenProcess(Platform::kProcessQueryInformation, false, pid);
  if (process_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "OpenProcess pid({1}) ntpath({2}) path({3}) error({4})", pid, ntPath, path,
           Platform::GetLastError());
  } else if (!Platform::OpenProcessToken(process_, Platform::kTokenAllAccess, &token_)) {
    token_ = nullptr;
    CX_LOG(CX::Log::kError, kTag, "OpenProcessToken pid({1}) ntpath({2}) path({3}) error({4})", pid, ntPath, path,
           Platform::GetLastError());
  } else if (Platform::ImpersonateLoggedOnUser(token_)) {
    CX_LOG(CX::Log::kVerbose, kTag, "Impersonate OK for pid({1}) ntpath({2}) path({3}) this({4:X})", pid, ntPath,
           path, static_cast<const void*>(this));
    impersonating_ = true;
    return;
  } else {
    CX_LOG(CX::Log::kError, kTag, "ImpersonateLoggedOnUser pid({1}) ntpath({2}) path({3}) error({4})", pid, ntPath,
           path, Platform::GetLastError());
  }
  CloseAndClear(token_);
  CloseAndClear(process_);
}

void Image::EndImpersonation() {
  Platform::RevertToSelf();
  CloseAndClear(token_);
  CloseAndClear(process_);
  impersonating_ = false;
}

// The DOS-path step of the user-mode road: a path that does not begin with a backslash gets the
// long-path prefix.
uint32_t Image::OpenFile(const char* path) {
  WString wide;
  uint32_t status = Str::UTF8ToWString(path, wide) == 0 ? 0 : 13;
  if (status == 0) {
    if (!wide.empty() && wide[0] != u'\\') wide.insert(0, u"\\\\?\\");
    const HANDLE handle = Platform::CreateFileW(wide.c_str(), Platform::kGenericRead, Platform::kFileShareRead,
                                                nullptr, Platform::kOpenExisting, Platform::kFileFlagRandomAccess,
                                                nullptr);
    if (handle == Platform::kInvalidHandleValue) {
      file_ = nullptr;
      CX_LOG(CX::Log::kError, kTag, "OpenFile path({1}) error({2})", wide.c_str(), Platform::GetLastError());
      status = 13;
    } else {
      file_ = handle;
      if (!open_) {
        int64_t size = 0;
        if (Platform::GetFileSizeEx(file_, &size)) {
          mapSize_ = static_cast<uint64_t>(size);
        } else {
          status = 13;
        }
      }
    }
  }
  if (status != 0) {
    CloseAndClear(file_);
    handleRequested_ = false;
  }
  return status;
}

// --- Mapping ---

// Maps on first use. A failure releases the mapping (the driver's section too) and forgets the
// size, so that the next call tries again.
uint32_t Image::Initialize() {
  if (initialized_) return 0;
  initialized_ = true;
  uint32_t status = 0;
  if (fileMap_ == nullptr) {
    if (file_ == nullptr) {
      status = 13;
    } else {
      fileMap_ = Platform::CreateFileMappingW(file_, nullptr, Platform::kPageReadonly, 0, 0, nullptr);
      if (fileMap_ == nullptr) status = 13;
    }
  }
  if (status == 0) {
    mapData_ = static_cast<const uint8_t*>(Platform::MapViewOfFile(fileMap_, Platform::kFileMapRead, 0, 0, mapSize_));
    if (mapData_ == nullptr) status = 13;
  }
  if (status != 0) {
    if (mapData_ != nullptr) Platform::UnmapViewOfFile(mapData_);
    mapData_ = nullptr;
    CloseAndClear(fileMap_);
    initialized_ = false;
    mapSize_ = 0;
  }
  const Props::IProps* props = FindProps();
  CX_LOG(CX::Log::kDebug, kTag,
         "Image::Initialize error({1}) scanid({2}) m_pFile({3:X}) m_pFileMap({4:X}) m_pMapData({5:X}) "
         "m_cbMapSize({6}) filesize({7}) path({8})",
         status, ScanId(props), file_, fileMap_, mapData_, mapSize_, FileSize(props), Text(props, "file.path"));
  return status;
}

const uint8_t* Image::GetData() { return Initialize() == 0 ? mapData_ : nullptr; }

uint64_t Image::GetSize() { return Initialize() == 0 ? mapSize_ : 0; }

// Follows the roads of the opening that opened the file. Only an open image hands out a handle:
// one obtained while closed would outlive every Close.
Platform::HANDLE Image::GetHandle() {
  if (!open_) return nullptr;
  if (handleRequested_) return file_;
  handleRequested_ = true;
  Props::IProps* props = FindProps();
  if (props == nullptr) return nullptr;
  if (file_ != nullptr) return file_;
  const char* path = Text(props, "file.path");
  if ((flags_ & OpenFlags::KM) != 0) {
    if (props->IsType(kTypeInt64, "scan_id")) {
      const int64_t scanId = ScanId(props);
      HANDLE handle = nullptr;
      const uint32_t status = CreateHandle(scanId, &handle);
      if (status == 0) {
        file_ = handle;
        CX_LOG(CX::Log::kDebug, kTag,
               "Image::GetHandle CreateHandle scanid({1}) m_pFile({2:X}) m_pFileMap({3:X}) m_pMapData({4:X}) "
               "m_cbMapSize({5}) filesize({6}) path({7})",
               scanId, file_, fileMap_, mapData_, mapSize_, FileSize(props), path);
        return file_;
      }
      CX_LOG(CX::Log::kError, kTag, "Image::GetHandle CreateHandle error({1}) scanid({2}) path({3})", status,
             scanId, path);
    } else {
      CX_LOG(CX::Log::kWarning, kTag, "Image::GetHandle scanid prop missing path({1})", path);
    }
  }
  if ((flags_ & OpenFlags::UM) != 0) {
    const uint32_t status = OpenFileUM(props);
    if (status == 0) {
      CX_LOG(CX::Log::kDebug, kTag,
             "Image::GetHandle OpenFileUM scanid({1}) m_pFile({2:X}) m_pFileMap({3:X}) m_pMapData({4:X}) "
             "m_cbMapSize({5}) filesize({6}) path({7})",
             ScanId(props), file_, fileMap_, mapData_, mapSize_, FileSize(props), path);
    } else {
      CX_LOG(CX::Log::kError, kTag, "Image::GetHandle OpenFile error({1}) path({2})", status, path);
    }
  }
  return file_;
}

// --- Closing ---

bool Image::HoldsAnything() const {
  return file_ != nullptr || fileMap_ != nullptr || mapData_ != nullptr || impersonating_ || token_ != nullptr ||
         process_ != nullptr;
}

// Drops one opening; the last one, or a forced close (the destructor's), releases everything.
// A forced close also releases what a closed image might still hold, so nothing outlives it.
uint32_t Image::Close(bool force) {
  const Props::IProps* props = FindProps();
  if (!open_ && !(force && HoldsAnything())) return 0;
  uint32_t count = openCount_.load(std::memory_order_relaxed);
  if (open_) count = openCount_.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (count == 0 || force) ReleaseFile(props);
  CX_LOG(CX::Log::kDebug, kTag,
         "Image::Close force({1}) refcount({2}) scanid({3}) m_pFile({4:X}) m_pFileMap({5:X}) m_pMapData({6:X}) "
         "m_cbMapSize({7}) filesize({8}) path({9})",
         force, count, ScanId(props), file_, fileMap_, mapData_, mapSize_, FileSize(props),
         props != nullptr ? Text(props, "file.path") : "N/A");
  return 0;
}

void Image::ReleaseFile(const Props::IProps* props) {
  open_ = false;
  if (mapData_ != nullptr) Platform::UnmapViewOfFile(mapData_);
  mapData_ = nullptr;
  CloseAndClear(fileMap_);
  mapSize_ = 0;
  initialized_ = false;
  CloseAndClear(file_);
  handleRequested_ = false;
  if (impersonating_) {
    EndImpersonation();
    if (props != nullptr) {
      CX_LOG(CX::Log::kDebug, kTag, "RevertToSelf pid({1}) path({2})", props->GetUInt32("parent_pid", nullptr, 0),
             Text(props, "file.path"));
    } else {
      CX_LOG(CX::Log::kDebug, kTag, "RevertToSelf this({1:X})", static_cast<const void*>(this));
    }
  }
  CloseAndClear(token_);
  CloseAndClear(process_);
}

}  // namespace Z::Image
