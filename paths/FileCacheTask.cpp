/*
 * Walks volumes, directories or single files and makes sure the caches know each file of a
 * suitable size, reporting progress on the way. Run goes through the roots, ScanVolume reads the
 * facts that identify a volume, Walk descends the tree and ProcessFile identifies, looks up,
 * counts, reports and saves one file. Control comes from other callers through two flags, cancel_
 * and pause_, which the walk polls between entries in Checkpoint. The statistics are one shared
 * record, updated before it is passed to callbacks and handlers, so a listener sees totals that
 * include the file being reported.
 */
#include "paths/FileCacheTask.h"

#include <cstring>
#include <utility>

#include "cx/FSHelper.h"
#include "cx/WideToUtf8.h"
#include "paths/IFileCacheHandler.h"
#include "paths/IShortNames.h"
#include "paths/IVolumeDesignators.h"
#include "platform/Files.h"
#include "platform/FileSystem.h"
#include "platform/Synchronization.h"
#include "platform/Time.h"
#include "process/IImage.h"
#include "providers/IPropsProvider.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "storage/INonPEFilesCache.h"
#include "storage/IPropsCache.h"
#include "values/IProps.h"

namespace Z::FileCache {
namespace {

constexpr uint32_t kMaxDepth = 256;
constexpr uint64_t kMinSize = 128;
constexpr uint64_t kMaxSize = 268435456;
// A paused task looks at its flags once per step, so a resume or cancel can take about a second to
// be noticed.
constexpr uint32_t kPauseStepMs = 1000;
// Reparse points, offline files and files recalled from remote storage.
constexpr uint32_t kSkippedAttributes = 0x441400;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kBaseTrustLevel = 3000;

// Calls `fn` with each object of the manager that offers I, in the manager's order; a failing
// object never stops the walk.
template <typename I, typename Fn>
void Broadcast(IObjectManager* manager, Fn&& fn) {
  // Without a manager there is nobody to tell, and the callers go on as if no object had offered
  // the interface.
  if (manager == nullptr) return;
  const char* const ids[] = {I::kInterfaceId, nullptr};
  // The lambda captures nothing so that it converts to a plain function pointer; `fn` travels
  // through the context argument instead. It is used by address, so the walk has to finish before
  // Broadcast returns.
  auto call = [](void* context, IObject* object) -> uint32_t {
    if (I* part = Z::QueryInterface<I>(object)) {
      (*static_cast<std::remove_reference_t<Fn>*>(context))(part);
      part->Release();
    }
    return 0;
  };
  (void)manager->ForEach(call, &fn, false, false, nullptr, ids);
}

// FLT_FILESYSTEM_TYPE of a file-system name.
uint32_t FileSystemCode(const WString& name) {
  static constexpr struct {
    const char16_t* name;
    uint32_t code;
  } kCodes[] = {{u"NTFS", 2}, {u"FAT", 3}, {u"exFAT", 22}, {u"UDF", 5}, {u"CDFS", 4}};
  for (const auto& entry : kCodes) {
    const size_t length = std::char_traits<char16_t>::length(entry.name);
    // Lengths are compared first, so a longer name that merely starts with a known one does not
    // match and the loop below stays within both strings.
    if (name.size() != length) continue;
    bool same = true;
    for (size_t i = 0; i < length && same; ++i) {
      char16_t a = name[i], b = entry.name[i];
      // Case is folded for ASCII letters alone, which covers the table: "ntfs" becomes "NTFS" and
      // gives 2. A name outside the table gives 0.
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
      same = a == b;
    }
    if (same) return entry.code;
  }
  return 0;
}

// Walk uses this to leave out a directory's entries for itself and its parent, which would
// otherwise send it round in circles. A name such as "..a" is not matched.
bool IsDots(const char16_t* name) {
  return (name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

uint32_t ReportBit(uint32_t type) {
  switch (type) {
    case 1: return ReportFlags::kType1;
    case 2: return ReportFlags::kType2;
    case 3: return ReportFlags::kType3;
    default: return ReportFlags::kOther;
  }
}

// Closes a directory search on every way out.
class Search {
 public:
  Search(const WString& pattern, Platform::WIN32_FIND_DATAW* entry)
      : handle_(Platform::FindFirstFileW(pattern.c_str(), entry)) {}
  ~Search() {
    if (Found()) Platform::FindClose(handle_);
  }
  // Copies are forbidden because two owners would close the same search handle.
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  bool Found() const { return handle_ != Platform::kInvalidHandleValue && handle_ != nullptr; }
  bool Next(Platform::WIN32_FIND_DATAW* entry) { return Platform::FindNextFileW(handle_, entry); }

 private:
  Platform::HANDLE handle_;
};

uint64_t SizeOf(const Platform::WIN32_FIND_DATAW& entry) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 give 4294967296.
  return (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

}  // namespace

Task::Task(const DiscoveryArgs& args, RootList roots)
    : roots_(std::move(roots)),
      manager_(args.manager),
      fileCallback_(args.fileCallback),
      fileContext_(args.fileContext),
      eventCallback_(args.eventCallback),
      eventContext_(args.eventContext),
      name_(args.name != nullptr ? args.name : ""),
      id_(args.id),
      reportFlags_(args.reportFlags),
      priority_(args.priority) {
  shortNames_ = Z::GetInterface<Paths::IShortNames>(manager_);
  designators_ = Z::GetInterface<Paths::IVolumeDesignators>(manager_);
  (void)Platform::QueryPerformanceFrequency(&frequency_);
}

Task::~Task() {
  if (shortNames_ != nullptr) shortNames_->Release();
  if (designators_ != nullptr) designators_->Release();
}

// Works in any state, unlike CancelDiscovery. Run does not clear the flag, so a cancel that comes
// before the run starts still ends it as cancelled.
uint32_t Task::CancelTask() {
  cancel_.store(true, std::memory_order_relaxed);
  return 0;
}

uint32_t Task::CancelDiscovery() {
  const uint32_t state = GetState();
  if (state != kRunning && state != kPaused) return 17;
  cancel_.store(true, std::memory_order_relaxed);
  return 0;
}

// This is a request: the state stays running until the walk reaches its next check and parks
// itself in WaitWhilePaused. Until then Resume answers 17.
uint32_t Task::Pause() {
  if (GetState() != kRunning) return 17;
  pause_.store(true, std::memory_order_relaxed);
  return 0;
}

uint32_t Task::Resume() {
  if (GetState() != kPaused) return 17;
  pause_.store(false, std::memory_order_relaxed);
  return 0;
}

// The one run: every root, or every fixed drive, then the closing event.
uint32_t Task::Run() {
  // The counters start from zero, and the start time is filled in before the first listener sees
  // the record.
  statistics_ = Statistics{};
  Platform::GetSystemTime(&statistics_.startTime);
  state_.store(kRunning, std::memory_order_relaxed);
  (void)Platform::QueryPerformanceCounter(&startCounter_);
  if (eventCallback_ != nullptr) (void)eventCallback_(kEventStarted, &statistics_, eventContext_);
  Broadcast<IHandler>(manager_, [&](IHandler* handler) { (void)handler->OnStarted(name_.c_str(), id_); });

  if (roots_.empty()) {
    const uint32_t drives = Platform::GetLogicalDrives();
    for (uint32_t letter = 0; letter < 26; ++letter) {
      // Bit 0 stands for A, so a mask of 4 means that just C is present.
      if ((drives & (1u << letter)) == 0) continue;
      const char16_t l = static_cast<char16_t>(u'A' + letter);
      const char16_t root[] = {u'\\', u'\\', u'?', u'\\', l, u':', u'\\', 0};
      if (Platform::GetDriveTypeW(root) != Platform::kDriveFixed) continue;
      // GetDriveTypeW needs the closing backslash, while Walk adds its own. Taking 6 of the 7
      // characters turns "\\?\C:\" into "\\?\C:".
      if (ScanVolume(WString(root, 6)) != 0) break;
    }
  } else {
    // The status of a root is ignored, so one whose volume cannot be identified does not keep the
    // next from being walked.
    for (const WString& root : roots_) {
      (void)ScanVolume(root);
      if (Cancelling()) break;
      if (Pausing()) WaitWhilePaused();
      // The wait above also ends on a cancel, so the flag is checked again before the next root
      // starts.
      if (Cancelling()) break;
    }
  }

  // The final time and state are stored before the closing event, so listeners receive finished
  // figures.
  UpdateElapsed();
  if (Cancelling()) {
    state_.store(kCancelled, std::memory_order_relaxed);
    RaiseEvent(kEventCancelled);
  } else {
    state_.store(kFinished, std::memory_order_relaxed);
    RaiseEvent(kEventFinished);
  }
  // A cancelled run returns 0 as well; the state and the closing event tell the two outcomes
  // apart.
  return 0;
}

// Tells the event callback and every handler of a state change.
void Task::RaiseEvent(uint32_t event) {
  if (eventCallback_ != nullptr) (void)eventCallback_(event, &statistics_, eventContext_);
  Broadcast<IHandler>(manager_, [&](IHandler* handler) {
    switch (event) {
      case kEventFinished: (void)handler->OnFinished(&statistics_, name_.c_str(), id_); break;
      case kEventCancelled: (void)handler->OnCancelled(&statistics_, name_.c_str(), id_); break;
      case kEventPaused: (void)handler->OnPaused(&statistics_, name_.c_str(), id_); break;
      case kEventResumed: (void)handler->OnResumed(&statistics_, name_.c_str(), id_); break;
      default: break;
    }
  });
}

void Task::UpdateElapsed() {
  int64_t now = 0;
  // Without a usable counter the last elapsed value stays.
  if (frequency_ <= 0 || !Platform::QueryPerformanceCounter(&now)) return;
  // Multiplying before dividing keeps the milliseconds: 25000000 ticks at 10000000 per second give
  // 2500. Time spent paused is included, because startCounter_ is not moved.
  statistics_.elapsedMs = static_cast<uint64_t>((now - startCounter_) * 1000 / frequency_);
}

void Task::WaitWhilePaused() {
  state_.store(kPaused, std::memory_order_relaxed);
  UpdateElapsed();
  RaiseEvent(kEventPaused);
  while (!Cancelling() && Pausing()) Platform::Sleep(kPauseStepMs);
  // After a cancel the state is left alone, and Run sets the final one.
  if (!Cancelling()) state_.store(kRunning, std::memory_order_relaxed);
  UpdateElapsed();
  RaiseEvent(kEventResumed);
}

// Blocks the walking thread for as long as a pause lasts. False means the walk must unwind.
bool Task::Checkpoint() {
  if (Cancelling()) return false;
  if (Pausing()) WaitWhilePaused();
  return !Cancelling();
}

// Reads the volume facts a root's files are keyed by, then walks it; 23 without a GUID.
uint32_t Task::ScanVolume(const WString& root) {
  const Util::FSHelper& fs = Util::FSHelper::Get();
  Volume volume;
  Util::FSHelper::VolumeInformation information;
  if (fs.GetVolumeInformation(root.c_str(), information).IsOk()) volume.fileSystem = FileSystemCode(information.fileSystem);
  // Journals are read for NTFS alone, code 2. A failed read resets the id to 0 so that no
  // half-written value becomes part of a file's key.
  if (volume.fileSystem == 2 && !fs.GetVolumeJournalId(root.c_str(), volume.journalId).IsOk()) volume.journalId = 0;
  WString volumeName, guid;
  // The GUID is needed to tell volumes apart whatever letter they carry, so each step towards it
  // must succeed before any file is touched.
  if (!fs.GetVolumeName(root.c_str(), volumeName).IsOk()) return 23;
  if (!fs.ParseGUID(volumeName.c_str(), guid).IsOk()) return 23;
  if (!fs.ParseGUIDText(guid.c_str(), guid.size(), volume.guid).IsOk()) return 23;
  return Walk(root, 1, volume);
}

// Depth first, in the order the file system lists entries; 29 when cancelled.
uint32_t Task::Walk(const WString& path, uint32_t depth, const Volume& volume) {
  // The root has depth 1, so 256 levels are walked. Anything deeper is passed over with 0, and the
  // walk goes on with the siblings.
  if (depth > kMaxDepth) return 0;
  Platform::WIN32_FIND_DATAW entry{};
  {
    // A root may name a single file, which is then processed directly. The inner block closes this
    // search before the descent, so each level keeps one handle open instead of two. Finding
    // nothing is no error; the listing below is still tried.
    Search self(path, &entry);
    if (self.Found() && (entry.dwFileAttributes & kDirectory) == 0) {
      ProcessFile(path, entry.cAlternateFileName, SizeOf(entry), volume);
      return 0;
    }
  }
  WString pattern = path;
  pattern += u"\\*.*";
  Search search(pattern, &entry);
  // A directory that cannot be listed counts as empty, so it does not end the walk.
  if (!search.Found()) return 0;
  do {
    if (!Checkpoint()) return kWalkCancelled;
    // In this loop `continue` still runs the search.Next condition, so a skipped entry moves on to
    // the next. Leaving out reparse points also keeps junctions from leading the walk into a loop
    // or onto another volume.
    if ((entry.dwFileAttributes & kSkippedAttributes) != 0) continue;
    WString child = path;
    child += u'\\';
    child += entry.cFileName;
    if ((entry.dwFileAttributes & kDirectory) != 0) {
      if (IsDots(entry.cFileName)) continue;
      // The one nonzero status is the cancel code, which passes up through all levels while each
      // Search closes its handle.
      if (const uint32_t status = Walk(child, depth + 1, volume); status != 0) return status;
    } else {
      ProcessFile(child, entry.cAlternateFileName, SizeOf(entry), volume);
    }
  } while (search.Next(&entry));
  return 0;
}

void Task::Count(uint32_t type, uint64_t size, bool cached) {
  UpdateElapsed();
  statistics_.files += 1;
  statistics_.bytes += size;
  // A cached type 2 file of 4096 bytes adds to the overall, the PE and the type 2 figures, and to
  // the cached part of the latter two. Types other than 1 to 3 reach the overall figures alone,
  // and `cached` has no effect for them.
  TypeCounters* counters = type == 1 ? &statistics_.type1 : type == 2 ? &statistics_.type2
                                   : type == 3                    ? &statistics_.type3
                                                                  : nullptr;
  if (counters == nullptr) return;
  statistics_.peFiles += 1;
  statistics_.peBytes += size;
  counters->files += 1;
  counters->bytes += size;
  if (!cached) return;
  statistics_.cachedPeFiles += 1;
  statistics_.cachedPeBytes += size;
  counters->cachedFiles += 1;
  counters->cachedBytes += size;
}

namespace {

// The image object of a walked file and its property collection, released together.
struct WalkedImage {
  IObject* object = nullptr;
  Props::IProps* props = nullptr;
  // ProcessFile has several early returns; the destructor covers them all and releases the two
  // references in the reverse order of their taking.
  ~WalkedImage() {
    if (props != nullptr) props->Release();
    if (object != nullptr) object->Release();
  }
};

}  // namespace

// Makes sure the cache knows one file: known non-images cost a look-up, cached files a load,
// the rest the providers' work and a save.
void Task::ProcessFile(const WString& path, const char16_t* shortName, uint64_t size, const Volume& volume) {
  // Both limits are inclusive: 128 bytes and 256 MiB still pass. A file outside them is counted as
  // type 0 but gets no image object, look-up or report.
  if (size < kMinSize || size > kMaxSize) {
    Count(0, size, false);
    return;
  }
  WalkedImage image;
  image.object = manager_ != nullptr ? manager_->CreateObject("Z.Image.Image") : nullptr;
  if (image.object == nullptr) return;
  image.props = Z::QueryInterface<Props::IProps>(image.object);
  if (image.props == nullptr) return;
  Props::IProps& props = *image.props;

  String utf8;
  (void)Str::WideToUtf8(path.c_str(), utf8);
  // Here and below, the flag is set after the value was stored with status 0, so it is not put on
  // a property that failed to be set.
  if (props.SetUInt32("file.origin", 1) == 0) (void)props.SetFlag("file.origin", 1);
  (void)props.SetString("file.path", utf8.c_str());
  (void)props.SetInt64("volume.ntfs_journal_id", static_cast<int64_t>(volume.journalId));
  (void)props.SetBlob("volume.guid", volume.guid, 16);
  if (props.SetUInt64("file.size", size) == 0) (void)props.SetFlag("file.size", 1);
  (void)props.SetUInt32("volume.filesystem", volume.fileSystem);
  if (props.SetUInt32("base_trustlevel", kBaseTrustLevel) == 0) (void)props.SetFlag("base_trustlevel", 1);

  // The short name is filed under the NT path, so both helpers are needed. Without them, or
  // without a short name, the file is still processed.
  if (shortName != nullptr && shortName[0] != 0 && designators_ != nullptr && shortNames_ != nullptr) {
    WString ntPath;
    if (designators_->GetNTPathFromDosPath(path.c_str(), ntPath) == 0) {
      (void)shortNames_->SetShortName(ntPath.c_str(), shortName);
    }
  }

  uint64_t fileId = 0;
  // The file id and USN tie cached results to one file and one state of its content, and they are
  // read on NTFS alone.
  if (volume.fileSystem == 2) {
    if (Image::IImage* file = Z::QueryInterface<Image::IImage>(image.object)) {
      if (file->Open(Image::OpenFlags::KM | Image::OpenFlags::UM) == 0) {
        if (const Platform::HANDLE handle = file->GetHandle(); handle != nullptr) {
          const Util::FSHelper& fs = Util::FSHelper::Get();
          uint64_t usn = 0;
          if (fs.QueryFileInformation(handle, fileId).IsOk()) {
            (void)props.SetInt64("file.ntfs_id", static_cast<int64_t>(fileId));
          }
          if (fs.ReadFileUSNData(path.c_str(), handle, usn).IsOk()) {
            (void)props.SetInt64("file.ntfs_usn", static_cast<int64_t>(usn));
          }
        }
      }
      // The opening stays until the image goes, so the providers read the file through it.
      file->Release();
    }
  }
  // The caches are addressed by these ids. A file lacking either one leaves here, neither counted
  // nor reported.
  if (!props.IsType(Props::kTypeInt64, "file.ntfs_id") || !props.IsType(Props::kTypeInt64, "file.ntfs_usn")) return;

  bool knownNonPE = false;
  Broadcast<Props::INonPEFilesCache>(manager_, [&](Props::INonPEFilesCache* list) {
    bool found = false;
    if (list->Contains(volume.journalId, fileId, &found) == 0) knownNonPE = found;
  });

  uint32_t type = 0;
  bool cached = false;
  uint64_t afterLoad = props.Count();
  // A file already listed as a non-image skips both the load and the providers and keeps type 0.
  if (!knownNonPE) {
    const uint64_t beforeLoad = props.Count();
    Broadcast<Props::IPropsCache>(manager_, [&](Props::IPropsCache* cache) { (void)cache->Load(image.object); });
    afterLoad = props.Count();
    // A load is judged by its effect, not its status: if the collection grows from 12 properties
    // to 30, the file was cached. A load that adds nothing sends the file to the providers, unless
    // its type is already set.
    cached = afterLoad > beforeLoad;
    if (!props.Has("file.type") && !cached) {
      Broadcast<Props::IPropsProvider>(manager_,
                                       [&](Props::IPropsProvider* provider) { (void)provider->GetProps(image.object, nullptr); });
    }
    if (props.IsType(Props::kTypeUInt32, "file.type")) type = props.GetUInt32("file.type", nullptr, 0);
  }
  // Remembering the file here is what lets a later walk take the short way above.
  if (type == 0) {
    Broadcast<Props::INonPEFilesCache>(manager_, [&](Props::INonPEFilesCache* list) {
      (void)list->Add(volume.journalId, fileId);
    });
  }

  Count(type, size, cached);
  // Types above 3 are reported as 0, and so fall under the bit for other files.
  const uint32_t reportedType = type <= 3 ? type : 0;
  const bool reported = (reportFlags_ & ReportBit(reportedType)) != 0;
  if (reported) {
    Broadcast<IHandler>(manager_, [&](IHandler* handler) {
      (void)handler->OnFile(path.c_str(), reportedType, &statistics_, name_.c_str(), id_, image.object);
    });
  }
  // Saving comes after the handlers, so properties they add are kept too. With 30 properties after
  // the load and 32 now there is something new to save; with 30 still, the write is spared.
  if ((type == 2 || type == 3) && props.Count() > afterLoad) {
    Broadcast<Props::IPropsCache>(manager_, [&](Props::IPropsCache* cache) { (void)cache->Save(image.object); });
  }
  // The file callback runs after the save, so anything it adds to the collection is not stored by
  // this pass.
  if (reported && fileCallback_ != nullptr) {
    (void)fileCallback_(path.c_str(), reportedType, image.props, &statistics_, fileContext_);
  }
}

}  // namespace Z::FileCache
