// The process manager's completion and persistence of a process's properties.
#include <cstring>
#include <utility>

#include "cx/FSHelper.h"
#include "cx/Logger.h"
#include "cx/ShortWideText.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "paths/IVolumeDesignators.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Native.h"
#include "process/IImage.h"
#include "process/Manager.h"
#include "process/PropsText.h"
#include "providers/IPropsProvider.h"
#include "cx/ScopeTimer.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "storage/IPropsCache.h"
#include "values/IProps.h"

namespace Z::Process {
namespace {

constexpr const char* kTag = Manager::kClassId;
// Compared with "volume.filesystem", which CompleteVolume fills from the volume entry's
// fileSystemType.
constexpr uint32_t kFileSystemNtfs = 2;
// Sharing read, write and delete lets the opening succeed beside handles that already have the
// file open for those accesses, and does not block later ones.
constexpr uint32_t kShareAll = Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete;
constexpr uint32_t kFileSequentialOnly = 0x4;
constexpr uint32_t kNtOpenOptions = Platform::kFileNonDirectoryFile | Platform::kFileSynchronousIoNonalert |
                                    kFileSequentialOnly;

// A path while the manager completes the properties: short ones stay on the stack.
using WidePathText = ShortWideText<260>;

// A path property in UTF-16; empty when it is missing or does not convert (logged).
void WidePath(const Props::IProps* props, const char* name, WidePathText& wide) {
  const char* text = PropsText(props, name);
  if (text[0] == '\0') return;
  // ASCII, which most paths are, widens unit for unit to what the converter would give.
  const size_t length = std::strlen(text);
  // One byte of 0x80 or above stops the count short of the length, and the whole text then goes
  // through the converter, not just its tail.
  size_t ascii = 0;
  while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == length) {
    if (WChar* units = wide.Prepare(length)) {
      for (size_t i = 0; i < length; ++i) units[i] = static_cast<WChar>(text[i]);
    }
    return;
  }
  WString converted;
  const uint32_t status = Str::UTF8ToWString(text, converted);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "ToWChar error({1}) str({2})", status, text);
    return;
  }
  wide.Take(std::move(converted));
}

// Sets a path property from a completed UTF-16 path; a failed conversion is logged.
void SetPath(Props::IProps* props, const char* name, const WString& path) {
  // On failure the property keeps its former state, while LoadProps carries on with the UTF-16
  // path it already has.
  String text;
  const uint32_t status = Str::WideToUtf8(path.c_str(), text);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "FromWChar error({1}) str({2})", status, path.c_str());
    return;
  }
  (void)props->SetString(name, text.c_str());
}

// The volume facts a process lacks, from the entry of the volume that holds its file. A failed
// look-up sets nothing.
void CompleteVolume(Props::IProps* props, Paths::IVolumeDesignators* designators, const WidePathText& ntPath,
                    const WidePathText& dosPath) {
  // A property of another type counts as lacking and is set anew; one of the right type is kept.
  // When all three are there, the volume look-up is skipped.
  const bool hasFileSystem = props->IsType(Props::kTypeUInt32, "volume.filesystem");
  const bool hasGuid = props->IsType(Props::kTypeBlob, "volume.guid");
  const bool hasJournal = props->IsType(Props::kTypeInt64, "volume.ntfs_journal_id");
  if (hasFileSystem && hasGuid && hasJournal) return;

  Paths::VolumeInfo info;
  // Stays 3 when both paths are empty, so the test below returns before `info` is used. The NT
  // path is preferred when both are known.
  uint32_t status = 3;
  if (!ntPath.empty()) {
    status = designators->GetVolumeInfoByNTPath(ntPath.c_str(), info);
  } else if (!dosPath.empty()) {
    status = designators->GetVolumeInfoForPath(dosPath.c_str(), info);
  }
  if (status != 0) return;

  if (!hasFileSystem) (void)props->SetUInt32("volume.filesystem", info.fileSystemType);
  if (!hasGuid) {
    const Util::FSHelper& fs = Util::FSHelper::Get();
    WString guid;
    uint8_t bytes[16] = {};
    // The GUID text is first cut out of the volume's GUID name, then parsed into 16 bytes. If
    // either step fails, only "volume.guid" stays unset; the journal id is still stored.
    if (fs.ParseGUID(info.guidName.c_str(), guid).IsOk() &&
        fs.ParseGUIDText(guid.c_str(), guid.size(), bytes).IsOk()) {
      (void)props->SetBlob("volume.guid", bytes, static_cast<uint16_t>(sizeof(bytes)));
    }
  }
  if (!hasJournal) (void)props->SetInt64("volume.ntfs_journal_id", static_cast<int64_t>(info.journalId));
}

// Carries two pointers through the single context argument of ForEach; LoadFromCache and
// AskProvider both cast back to it.
struct LoadWalk {
  IObject* process;
  void* context;
};

// The cache's status is dropped, so a miss or a failure does not end the load. LoadProps detects a
// miss by counting properties instead.
uint32_t LoadFromCache(void* context, IObject* object) {
  if (Props::IPropsCache* cache = Z::QueryInterface<Props::IPropsCache>(object)) {
    (void)cache->Load(static_cast<LoadWalk*>(context)->process);
    cache->Release();
  }
  return 0;
}

// Here the context is the process itself, not a LoadWalk, so the two cache call-backs cannot be
// exchanged without changing what is passed.
uint32_t SaveToCache(void* context, IObject* object) {
  if (Props::IPropsCache* cache = Z::QueryInterface<Props::IPropsCache>(object)) {
    (void)cache->Save(static_cast<IObject*>(context));
    cache->Release();
  }
  return 0;
}

uint32_t AskProvider(void* context, IObject* object) {
  if (Props::IPropsProvider* provider = Z::QueryInterface<Props::IPropsProvider>(object)) {
    const LoadWalk* walk = static_cast<LoadWalk*>(context);
    (void)provider->GetProps(walk->process, walk->context);
    provider->Release();
  }
  return 0;
}

// Every object of the owner that offers the interface, in the order added, whatever each says.
void ForEachOffering(IObjectManager* owner, const char* interfaceId, IObjectManager::ForEachCallback callback,
                     void* context) {
  // Without an owner there are no caches or providers to ask, and loading or saving still ends
  // with 0.
  if (owner == nullptr) return;
  const char* const interfaceIds[] = {interfaceId, nullptr};
  (void)owner->ForEach(callback, context, false, false, nullptr, interfaceIds);
}

// Compares without regard to ASCII case and stops at the first difference, so a short path is
// never read past its terminator: "\dev" fails at index 4, where the terminator meets 'i'.
bool IsDevicePath(const WChar* path) {
  static constexpr char16_t kDevice[] = u"\\device\\";
  for (size_t i = 0; i < 8; ++i) {
    char16_t c = path[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kDevice[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t Manager::LoadProps(IObject* process, void* context) {
  // The reference gained here must be released on every return below.
  Props::IProps* props = Z::QueryInterface<Props::IProps>(process);
  if (props == nullptr) return 16;
  WidePathText dosPath;
  WidePathText ntPath;
  // A path that fails to convert stays empty and is treated as missing, so it may be derived again
  // from the other one.
  WidePath(props, "file.path", dosPath);
  WidePath(props, "file.ntpath", ntPath);

  if (dosPath.empty() && ntPath.empty()) {
    CX_LOG(CX::Log::kError, kTag, "Empty dospath ntpath scanid({1}) ppid({2}) pid({3})",
           props->GetInt64("scan_id", nullptr, 0), props->GetUInt32("parent_pid", nullptr, 0),
           props->GetUInt32("pid", nullptr, 0));
    props->Release();
    return 16;
  }
  // Loaded once, so the tests and calls below all use the same pointer. While it is null, path
  // translation and the volume facts are skipped and the rest still runs.
  Paths::IVolumeDesignators* designators = designators_.load(std::memory_order_acquire);
  // The two directions differ on failure. Without an NT path the load goes on with the DOS path,
  // which is known to be non-empty here; without a DOS path it ends with the translator's status,
  // before any cache or provider is asked.
  if (designators != nullptr && ntPath.empty()) {
    WString found;
    const uint32_t status = designators->GetNTPathFromDosPath(dosPath.c_str(), found);
    if (status == 0) {
      // The property is set before the move, which takes the text out of `found`.
      SetPath(props, "file.ntpath", found);
      ntPath.Take(std::move(found));
    } else {
      CX_LOG(CX::Log::kError, kTag, "GetNTPathFromDosPath error({1}) dospath({2})", status,
             PropsText(props, "file.path"));
    }
  } else if (designators != nullptr && dosPath.empty()) {
    WString found;
    const uint32_t status = designators->GetDosPathFromNTPath(ntPath.c_str(), found);
    if (status != 0) {
      CX_LOG(CX::Log::kError, kTag, "GetDosPathFromNTPath error({1}) ntpath({2})", status,
             PropsText(props, "file.ntpath"));
      props->Release();
      return status;
    }
    SetPath(props, "file.path", found);
    dosPath.Take(std::move(found));
  }

  // Started after the paths are completed, so that its label can show a "file.path" that was only
  // just derived.
  const Util::ScopeTimer timer(PropsText(props, "file.path"), " : LOAD PROPS");
  if (designators != nullptr) CompleteVolume(props, designators, ntPath, dosPath);
  // The status tells a missing property from a stored 0. File ids are read only when the file
  // system is known to be NTFS.
  uint32_t fileSystemStatus = 0;
  const uint32_t fileSystem = props->GetUInt32("volume.filesystem", &fileSystemStatus, 0);
  // If either id is missing, both are read and replaced, so that the pair comes from one opening
  // of the file.
  if (fileSystemStatus == 0 && fileSystem == kFileSystemNtfs &&
      (!props->IsType(Props::kTypeInt64, "file.ntfs_id") || !props->IsType(Props::kTypeInt64, "file.ntfs_usn"))) {
    uint64_t fileId = 0, usn = 0;
    // The NT path is used only when no DOS path could be derived, which happens while there are no
    // designators. A failure leaves both properties as they were and the load goes on.
    if (ReadFileIds(!dosPath.empty() ? dosPath.c_str() : ntPath.c_str(), fileId, usn) == 0) {
      (void)props->SetInt64("file.ntfs_id", static_cast<int64_t>(fileId));
      (void)props->SetInt64("file.ntfs_usn", static_cast<int64_t>(usn));
    }
  }

  LoadWalk walk{process, context};
  // Counted after the paths, volume facts and file ids are set, so a difference can come only from
  // the caches. A cache that merely overwrites existing properties still logs as not cached.
  const uint64_t before = props->Count();
  // Caches go before providers, so a provider finds the cached properties already on the process.
  ForEachOffering(GetOwner(), Props::IPropsCache::kInterfaceId, &LoadFromCache, &walk);
  if (props->Count() == before) CX_LOG(CX::Log::kDebug, kTag, "{1} : NOT CACHED", PropsText(props, "file.path"));
  ForEachOffering(GetOwner(), Props::IPropsProvider::kInterfaceId, &AskProvider, &walk);

  // The providers leave one opening of the image for the manager to end.
  if (Image::IImage* image = Z::QueryInterface<Image::IImage>(process)) {
    (void)image->Close();
    image->Release();
  }
  props->Release();
  return 0;
}

uint32_t Manager::ReadFileIds(const WChar* path, uint64_t& fileId, uint64_t& usn) {
  const Util::FSHelper& fs = Util::FSHelper::Get();
  Platform::HANDLE file = nullptr;
  // CreateFileW does not take a "\Device\" path as it stands, so such a path is opened through the
  // native call.
  if (IsDevicePath(path)) {
    file = fs.NtOpenFile(path, kShareAll, kNtOpenOptions);
  } else {
    file = Platform::CreateFileW(path, Platform::kGenericRead, kShareAll, nullptr, Platform::kOpenExisting,
                                 Platform::kFileFlagSequentialScan, nullptr);
    // CreateFileW reports failure with the invalid handle value, not null; folding it into null
    // lets one test serve both branches.
    if (file == Platform::kInvalidHandleValue) file = nullptr;
  }
  if (file == nullptr) return 13;
  uint32_t status = 0;
  // The USN is read only after the file id was, so on 23 `fileId` may already be set. Callers
  // should use the outputs only when the result is 0. The status is kept in a local so that the
  // handle is closed either way.
  if (!fs.QueryFileInformation(file, fileId).IsOk() || !fs.ReadFileUSNData(path, file, usn).IsOk()) status = 23;
  (void)Platform::CloseHandle(file);
  return status;
}

uint32_t Manager::SaveProps(IObject* process) {
  Props::IProps* props = Z::QueryInterface<Props::IProps>(process);
  // An object without properties has nothing to save and counts as success, whereas LoadProps
  // answers 16.
  if (props == nullptr) return 0;
  {
    // The inner block ends the timer before the properties are released, so it spans only the walk
    // over the caches.
    const Util::ScopeTimer timer(PropsText(props, "file.path"), " : SAVE PROPS");
    ForEachOffering(GetOwner(), Props::IPropsCache::kInterfaceId, &SaveToCache, process);
  }
  props->Release();
  return 0;
}

}  // namespace Z::Process
