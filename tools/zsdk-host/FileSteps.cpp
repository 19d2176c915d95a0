/*
 * Puts a small set of files on the demo folder and takes them through the kit: providers describe
 * the executable, the SDK hashes it, the property cache stores it, and a background walk finds the
 * folder's files. One property collection, filled from the executable early on, is what the later
 * steps compare against and take the volume's GUID from, so the describing has to come first. A
 * status is carried through each step and handed to Step with the text to show; zero means
 * success. Where the volume has no GUID, the cache and walk steps are skipped.
 */
#include "FileSteps.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "DemoImage.h"
#include "Host.h"
#include "paths/IDiscovery.h"
#include "paths/IFileCache.h"
#include "policy/IConfigs.h"
#include "providers/IPropsProvider.h"
#include "storage/INonPEFilesCache.h"
#include "storage/IPropsCache.h"

namespace DemoHost {
namespace {

constexpr const char* kReadme =
    "This folder belongs to the zsdk demo host. It puts here a small executable and a DLL it builds "
    "itself, so that the kit's property providers, its property cache and its file cache have real "
    "files to describe.\n";

// The demo's files, as the kit names them within the demo folder.
constexpr const char* kExeFile = "\\hello.exe";
constexpr const char* kDllFile = "\\Tools\\helper.dll";
constexpr const char* kTextFile = "\\readme.txt";

// A listing in the order of its texts, whatever order the cache keeps.
std::string Sorted(std::vector<std::string> items) {
  // The vector is taken by value, so sorting it leaves the caller's list as it was.
  std::sort(items.begin(), items.end());
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A file of the demo folder by its name there ("\\Tools\\helper.dll").
bool PutDemoFile(const DemoFolder& folder, const char* name, const std::string& bytes) {
  // The leading separator is cut because a path joined with a rooted one would drop the folder:
  // "\\Tools\\helper.dll" becomes "/Tools/helper.dll", then "Tools/helper.dll", which is joined to
  // the host folder.
  std::string relative = name;
  for (char& c : relative) c = c == '\\' ? '/' : c;
  return PutFile(std::filesystem::path(folder.host) / relative.substr(1), bytes);
}

bool PutFiles(const DemoFolder& folder) {
  const std::string exe = DemoImage(kExecutable, {1, 2, 3, 4, u"Demo greeter", u"zsdk demo", u"Contoso"});
  const std::string dll = DemoImage(kDll, {1, 2, 3, 4, u"Demo helper", u"zsdk demo", u"Contoso"});
  // The chain stops at the first file that cannot be written, and the step then reports the same
  // status whichever file it was.
  const bool put =
      PutDemoFile(folder, kExeFile, exe) && PutDemoFile(folder, kDllFile, dll) &&
      PutDemoFile(folder, kTextFile, kReadme);
  return Step("files",
              folder.dos + kExeFile + " (an executable of " + std::to_string(exe.size()) + " bytes this host built), " +
                  folder.dos + kDllFile + " (a DLL) and " + folder.dos + kTextFile + " are on the demo volume",
              put ? 0 : 13);
}

// The fingerprint and version providers stay off until a configuration turns them on; here
// they read the files themselves, as the host's own files came from no driver.
bool TurnOnProviders(Z::IObjectManager* manager) {
  // Both objects are needed before anything is parsed: the JSON goes into a value object, and the
  // store receives that value only when parsing gave status 0.
  Ref<Z::Policy::IConfigs> configs(Z::GetInterface<Z::Policy::IConfigs>(manager));
  Ref<Z::IValue> document(Create<Z::IValue>(manager, "Z.Value"));
  if (configs.p == nullptr || document.p == nullptr) return Step("providers", "no configuration store", 3);
  uint32_t status = document->ReadJSONText(R"({"plugins": [
      {"name": "Z.PropsProvider.Fingerprint", "config": {"status": 1, "flags": 2}},
      {"name": "Z.PropsProvider.Version", "config": {"status": 1, "flags": 2}}]})");
  if (status == 0) status = configs->SetConfigs(document.p);
  return Step("providers",
              "the fingerprint and version providers turned on through the configuration store, reading the "
              "host's files themselves (flags 2)",
              status);
}

// A file under examination: the kit's image object and its property collection.
struct FileObject {
  // Members are initialised in the order they are declared, and props is queried from object, so
  // object must stay first.
  Ref<Z::IObject> object;
  Ref<Z::Props::IProps> props;
  explicit FileObject(Z::IObjectManager* manager)
      : object(manager->CreateObject("Z.Image.Image")), props(Z::QueryInterface<Z::Props::IProps>(object.p)) {}
};

// "{00112233-4455-...}" of the 16 bytes of "volume.guid", which keep the order of the text.
std::string GuidText(const Z::Props::IProps* props) {
  // Sixteen bytes make 32 hex digits, cut 8-4-4-4-12: 00112233445566778899aabbccddeeff gives
  // {00112233-4455-6677-8899-aabbccddeeff}. Any other length, a missing property included, gives
  // an empty string, which Keyed takes to mean that the caches have no key for the file.
  const std::string hex = BlobHex(props, "volume.guid");
  if (hex.size() != 32) return std::string();
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20) + "}";
}

// The default also covers 0, the fallback the callers pass for a file without a "file.type"
// property.
const char* FileTypeName(uint32_t type) {
  switch (type) {
    case 1: return "an MZ file of another kind";
    case 2: return "an executable";
    case 3: return "a DLL";
    default: return "no image";
  }
}

// Each provider in turn adds what the file's collection lacks, as the process manager has them
// do for every process the driver reports.
bool Describe(Z::IObjectManager* manager, const std::string& path, FileObject& file) {
  if (file.props.p == nullptr) return Step("providers", "no image class", 3);
  // The path is set before the providers run, since it is the only thing the new collection says
  // about which file to describe.
  uint32_t status = file.props->SetString("file.path", path.c_str());
  for (const char* id : {"Z.PropsProvider.Basic", "Z.PropsProvider.Fingerprint", "Z.PropsProvider.Version"}) {
    Ref<Z::IObject> object(manager->GetObject(id));
    Ref<Z::Props::IPropsProvider> provider(Z::QueryInterface<Z::Props::IPropsProvider>(object.p));
    // The first failure is kept: later providers are still fetched, but GetProps is no longer
    // called and the status is not overwritten.
    if (status == 0) status = provider.p == nullptr ? 3 : provider->GetProps(file.object.p, nullptr);
  }
  Z::Props::IProps* props = file.props.p;
  const uint32_t type = props->GetUInt32("file.type", nullptr, 0);
  // Only type 2 passes, so this function suits the demo's executable and would report a DLL (type
  // 3) as a failure.
  if (status == 0 && type != 2) status = 3;
  const std::string guid = GuidText(props);
  bool ok = Step("providers",
                 "basic facts of " + path + ": file.type " + std::to_string(type) + " (" + FileTypeName(type) +
                     "), file.size " + std::to_string(props->GetUInt64("file.size", nullptr, 0)) +
                     (guid.empty() ? ", on a volume without a GUID name"
                                   : ", volume.guid " + guid + ", file.ntfs_id " +
                                         std::to_string(props->GetInt64("file.ntfs_id", nullptr, 0))),
                 status);
  // Hex text has two digits a byte, so an MD5 of 16 bytes must come out as 32 characters and a
  // SHA-256 of 32 bytes as 64. A provider that added nothing fails on these lengths.
  const std::string md5 = BlobHex(props, "fingerprint.md5");
  const std::string sha256 = BlobHex(props, "fingerprint.sha256");
  ok = Step("providers", "fingerprint.md5 " + md5 + ", fingerprint.sha256 " + sha256,
            md5.size() == 32 && sha256.size() == 64 ? 0 : 3) &&
       ok;
  const std::string version = TextProp(props, "version.file");
  return Step("providers",
              "version.file " + version + ", version.description \"" + TextProp(props, "version.description") +
                  "\", version.product_name \"" + TextProp(props, "version.product_name") + "\", version.publisher \"" +
                  TextProp(props, "version.publisher") + "\"",
              version == "1.2.3.4" ? 0 : 3) &&
         ok;
}

// The property cache and the file cache key a file by its volume's GUID; a system that names
// the volume none (Wine names its drives none) leaves them nothing to keep.
bool Keyed(const FileObject& file) { return !GuidText(file.props.p).empty(); }
// Begins with a space because it is appended directly to a path or folder name.
constexpr const char* kNoKey =
    " lies on a volume that this system gives no GUID name, by which the kit's caches key files";

// The SDK hashes any file through the fingerprint provider; for an image it gives what the
// provider found.
bool HashFiles(Z::SDK::ISDK* sdk, const DemoFolder& folder, const Z::Props::IProps* exe) {
  // One call asks for both digests, each written to its own buffer, sized 16 and 32 bytes to
  // match.
  const uint32_t both = Z::SDK::kHashMD5 | Z::SDK::kHashSHA256;
  uint8_t md5[16] = {}, sha256[32] = {};
  const std::string text = folder.dos + kTextFile;
  uint32_t status = sdk->GetFileHash(text.c_str(), both, md5, sha256);
  // The text file's digests are turned into a string now, because the next call reuses the same
  // two buffers for hello.exe.
  const std::string textDigests = "MD5 " + Hex(md5, sizeof md5) + ", SHA-256 " + Hex(sha256, sizeof sha256);
  bool same = false;
  if (status == 0) status = sdk->GetFileHash((folder.dos + kExeFile).c_str(), both, md5, sha256);
  if (status == 0) {
    // Both digests must match those Describe left in the collection; a mismatch turns a successful
    // call into a failed step.
    same = Hex(md5, sizeof md5) == BlobHex(exe, "fingerprint.md5") &&
           Hex(sha256, sizeof sha256) == BlobHex(exe, "fingerprint.sha256");
    if (!same) status = 23;
  }
  return Step("hash",
              "the SDK hashes " + text + ": " + textDigests + "; for hello.exe it gives " +
                  (same ? "the fingerprint provider's digests" : "other digests than the fingerprint provider"),
              status);
}

// Property-cache cursors, ended whichever way a step leaves.
struct VolumeCursor {
  // Not owned: the cache must outlive the cursor, as the destructor calls it. Volume and file
  // cursors are closed by different calls, hence two types.
  Z::Props::IPropsCache* cache;
  void* cursor = nullptr;
  ~VolumeCursor() {
    if (cursor != nullptr) cache->EndEnumeration(cursor);
  }
};
struct FileCursor {
  Z::Props::IPropsCache* cache;
  void* cursor = nullptr;
  ~FileCursor() {
    if (cursor != nullptr) cache->EndFileEnumeration(cursor);
  }
};

// What the cache lists: every volume, and the files under a pattern.
bool ListCache(Z::Props::IPropsCache* cache, const std::string& pattern, Z::IObjectManager* manager) {
  // The status by which the enumerations say that nothing is left. It ends a loop like a failure
  // does, so it is turned back to 0 afterwards, while any other status is kept and reported.
  constexpr uint32_t kEnd = 31;
  std::string volumes;
  VolumeCursor volumeCursor{cache};
  uint32_t status = cache->BeginVolumeEnumeration(&volumeCursor.cursor);
  // A GUID in text takes 38 characters with its braces and hyphens, and one more for the
  // terminator.
  char guid[39] = {}, letter = 0;
  uint32_t fileSystem = 0;
  // The status is assigned inside the condition, so the body runs only for a volume that was
  // really delivered. The null arguments are for details this listing does not show.
  while (status == 0 && (status = cache->NextVolume(volumeCursor.cursor, nullptr, nullptr, guid, &letter, &fileSystem,
                                                    nullptr)) == 0) {
    volumes += std::string(volumes.empty() ? "" : ", ") + guid + " (" + (letter != 0 ? std::string(1, letter) : "?") +
               ":, " + (fileSystem == 2 ? "NTFS" : "file system " + std::to_string(fileSystem)) + ")";
  }
  // Without this the normal end of the volumes would keep the file enumeration below from
  // starting.
  if (status == kEnd) status = 0;
  std::vector<std::string> files;
  FileCursor fileCursor{cache};
  if (status == 0) status = cache->BeginFileEnumeration(&fileCursor.cursor, pattern.c_str());
  while (status == 0) {
    // A new collection for each file, so that no property of the previous one can show up in the
    // next.
    Ref<Z::Props::IProps> file(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
    if (file.p == nullptr) {
      status = 22;
      break;
    }
    if ((status = cache->NextFile(fileCursor.cursor, file.p)) != 0) break;
    files.push_back(TextProp(file.p, "file.path"));
  }
  if (status == kEnd) status = 0;
  return Step("cache", "it knows the volumes " + volumes + " and under " + pattern + " " + Sorted(files), status);
}

// The property cache keeps a described file in zcache.db, then finds it by path, and lists it.
bool CacheFile(Z::IObjectManager* manager, const DemoFolder& folder, FileObject& file) {
  const std::string path = folder.dos + kExeFile;
  if (!Keyed(file)) return Skipped("cache", path + kNoKey);
  Ref<Z::Props::IPropsCache> cache(Z::GetInterface<Z::Props::IPropsCache>(manager));
  Ref<Z::Props::IProps> found(Create<Z::Props::IProps>(manager, "Z.Props.Props"));
  if (cache.p == nullptr || found.p == nullptr) return Step("cache", "no property cache", 3);
  // The save is flushed before the lookup, because saved entries wait in a queue for the writer
  // and the lookup should meet the finished entry.
  uint32_t status = cache->Save(file.object.p);
  if (status == 0) status = cache->FlushAsyncOperations();
  // The result goes into a separate, new collection, so the comparison below tests what the cache
  // returned and not the collection that was saved.
  if (status == 0) status = cache->LoadByPath(Utf16(GuidText(file.props.p)).c_str(), Utf16(path).c_str(), found.p);
  // Two missing fingerprints would compare equal, so an empty one is ruled out first.
  const bool same = !BlobHex(found.p, "fingerprint.md5").empty() &&
                    BlobHex(found.p, "fingerprint.md5") == BlobHex(file.props.p, "fingerprint.md5") &&
                    TextProp(found.p, "version.file") == TextProp(file.props.p, "version.file");
  if (status == 0 && !same) status = 23;
  bool ok =
      Step("cache",
           path + " saved to zcache.db and found again by path: " + std::to_string(found->Count()) +
               " properties, its fingerprint and version.file " + TextProp(found.p, "version.file") + " among them",
           status);
  // ListCache stands before ok so that the listing is shown even when the lookup failed.
  return ListCache(cache.p, folder.dos + "\\**", manager) && ok;
}

// What a background walk tells the host: each file it reports, and its end.
class Walk {
 public:
  // A file that is not an image, by the keys of the list of such files.
  struct Other {
    std::string path;
    uint64_t journalId;
    uint64_t fileId;
  };

  // Static, since the kit takes a plain function and a context pointer; the context is the Walk
  // given to StartDiscovery. Types 2 and 3 go to the images, and anything else is noted only if it
  // came with properties, which hold its keys.
  static uint32_t OnFile(const Z::WChar* path, uint32_t type, Z::Props::IProps* props, const Z::FileCache::Statistics*,
                         void* context) {
    auto* walk = static_cast<Walk*>(context);
    std::lock_guard<std::mutex> lock(walk->mutex_);
    if (type == 2 || type == 3) {
      walk->images_.push_back(Utf8(path));
    } else if (props != nullptr) {
      // The collection returns signed numbers while the list of non-images is asked with unsigned
      // ones; the cast keeps all 64 bits.
      walk->others_.push_back({Utf8(path), static_cast<uint64_t>(props->GetInt64("volume.ntfs_journal_id", nullptr, 0)),
                               static_cast<uint64_t>(props->GetInt64("file.ntfs_id", nullptr, 0))});
    }
    return 0;
  }
  static uint32_t OnEvent(uint32_t event, const Z::FileCache::Statistics* statistics, void* context) {
    // Other events return before the lock is taken. Cancelling counts as an end too, so that a
    // waiting host wakes up in either case.
    if (event != Z::FileCache::kEventFinished && event != Z::FileCache::kEventCancelled) return 0;
    auto* walk = static_cast<Walk*>(context);
    std::lock_guard<std::mutex> lock(walk->mutex_);
    // The statistics are copied before ended_ is set, all under one lock, so whoever sees the end
    // also sees the final figures.
    walk->statistics_ = *statistics;
    walk->ended_ = true;
    walk->endedChanged_.notify_all();
    return 0;
  }

  // Whether the walk ended within ten seconds.
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an end reported before the wait began as well as spurious wake-ups. On
    // a timeout the result is the current value of ended_.
    return endedChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; });
  }
  Z::FileCache::Statistics Statistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_;
  }
  std::string Images() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string names;
    for (const std::string& name : images_) names += (names.empty() ? "" : ", ") + name;
    return names;
  }
  // Returns a copy, so the caller can go through it and call the kit without holding the lock.
  std::vector<Other> Others() {
    std::lock_guard<std::mutex> lock(mutex_);
    return others_;
  }

 private:
  // Guards all the fields below: the callbacks fill them during the background walk while the
  // host's thread waits and reads.
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  Z::FileCache::Statistics statistics_{};
  std::vector<std::string> images_;
  std::vector<Other> others_;
};

// The walk puts the files that are not images on the property cache's list of them, so that
// later walks skip them unread.
bool ShowNonImages(Z::IObjectManager* manager, Walk& walk) {
  Ref<Z::Props::INonPEFilesCache> list(Z::GetInterface<Z::Props::INonPEFilesCache>(manager));
  if (list.p == nullptr) return Step("filecache", "no list of files that are not images", 3);
  std::string names;
  uint32_t status = 0;
  // Each noted file is looked up by its journal and file id, not by path. After a failed lookup
  // the remaining ones are passed over.
  for (const Walk::Other& other : walk.Others()) {
    bool found = false;
    if (status == 0) status = list->Contains(other.journalId, other.fileId, &found);
    if (found) names += (names.empty() ? "" : ", ") + other.path;
  }
  // Finding none is a failure, because the demo folder holds readme.txt, which is not an image.
  if (status == 0 && names.empty()) status = 3;
  return Step("filecache", "the property cache lists " + names + " among the files known not to be images", status);
}

// The file cache walks the demo folder on the task executor, filling the property cache with
// its images, and reports what it found.
bool WalkFolder(Z::IObjectManager* manager, const DemoFolder& folder, const FileObject& file) {
  if (!Keyed(file)) return Skipped("filecache", folder.dos + kNoKey);
  Ref<Z::FileCache::IFileCache> files(Z::GetInterface<Z::FileCache::IFileCache>(manager));
  if (files.p == nullptr) return Step("filecache", "no file cache", 3);
  // The callbacks write into this local object through their context pointer, so it has to exist
  // for as long as the walk can still report.
  Walk walk;
  Z::FileCache::IDiscovery* started = nullptr;
  // The flags ask for the two image types and for the rest, which are the cases OnFile tells
  // apart.
  const uint32_t reported =
      Z::FileCache::ReportFlags::kType2 | Z::FileCache::ReportFlags::kType3 | Z::FileCache::ReportFlags::kOther;
  uint32_t status = files->StartDiscovery(Utf16(folder.dos).c_str(), 1, &Walk::OnFile, &walk, &Walk::OnEvent, &walk,
                                          "demo", 1, reported, &started);
  Ref<Z::FileCache::IDiscovery> discovery(started);
  if (status == 0 && !walk.WaitForEnd()) {
    (void)discovery->Cancel();
    (void)walk.WaitForEnd();
    status = 23;
  }
  // WaitForEnd returns true for a cancelled walk too, so the state is checked to accept only a
  // finished one.
  if (status == 0 && discovery->GetState() != Z::FileCache::kFinished) status = 23;
  const Z::FileCache::Statistics statistics = walk.Statistics();
  // Images not found in the cache count as newly described: with 2 images and 1 of them cached,
  // the text says 1 was described anew.
  bool ok = Step("filecache",
                 folder.dos + " walked in the background in " + std::to_string(statistics.elapsedMs) +
                     " ms: " + std::to_string(statistics.files) + " files, " + std::to_string(statistics.peFiles) +
                     " of them images (" + walk.Images() + "), " + std::to_string(statistics.cachedPeFiles) +
                     " found in the property cache, " + std::to_string(statistics.peFiles - statistics.cachedPeFiles) +
                     " described anew",
                 status);
  // The listings below rest on a completed walk, so a failed one ends the step here.
  if (!ok) return false;
  ok = ShowNonImages(manager, walk);

  // The file cache passes the property cache's enumerations on, each file in a new collection;
  // what the walk saved is queued for the writer until the cache is flushed.
  Ref<Z::Props::IPropsCache> cache(Z::GetInterface<Z::Props::IPropsCache>(manager));
  status = cache.p != nullptr ? cache->FlushAsyncOperations() : 3;
  const std::string pattern = folder.dos + "\\**";
  void* cursor = nullptr;
  if (status == 0) status = files->BeginFileEnumeration(&cursor, pattern.c_str());
  std::vector<std::string> names;
  while (status == 0) {
    Z::Props::IProps* next = nullptr;
    if ((status = files->NextFile(cursor, &next)) != 0) break;
    // NextFile hands out an object through a raw pointer; the Ref takes it over at once, for this
    // turn of the loop.
    Ref<Z::Props::IProps> file(next);
    names.push_back(TextProp(file.p, "file.path") + " (" + FileTypeName(file->GetUInt32("file.type", nullptr, 0)) +
                    ", version " + TextProp(file.p, "version.file") + ")");
  }
  // Closed by hand, as FileCursor ends cursors of the property cache and this one came from the
  // file cache.
  if (cursor != nullptr) (void)files->EndFileEnumeration(cursor);
  constexpr uint32_t kEnd = 31;
  // Reaching the end counts as success only if at least one file was listed.
  if (status == kEnd) status = names.empty() ? 3 : 0;
  return Step("filecache", "the cache lists under " + pattern + " " + Sorted(names), status) && ok;
}

}  // namespace

bool PutFile(const std::filesystem::path& path, const std::string& bytes) {
  {
    // The inner block closes the reading stream before the same path is opened for writing.
    std::ifstream in(path, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that already holds these bytes is left alone, so its write time stays the same on a
    // repeated run. A file that cannot be opened makes the stream false and is written, even when
    // the wanted content is empty.
    if (in && held == bytes) return true;
  }
  std::error_code error;
  // The error is not looked at here: if the folder is missing, opening the file fails and the
  // result below is false.
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing first pushes the buffered bytes out, so that a failed write shows in the stream's
  // state before it is returned.
  return static_cast<bool>(out.flush());
}

// Only a missing folder or unwritten files stop the run. After that each call stands to the left
// of "&& ok", so the later steps still run and show their results when an earlier one failed, and
// the result is true only if all succeeded.
bool RunFileSteps(Z::IObjectManager* manager, Z::SDK::ISDK* sdk, const DemoFolder& folder) {
  if (folder.dos.empty())
    return Step("files", "no folder for the demo's files (on Linux, no drive C: in ZSDK_VOLUMES)", 3);
  if (!PutFiles(folder)) return false;
  bool ok = TurnOnProviders(manager);
  FileObject exe(manager);
  ok = Describe(manager, folder.dos + kExeFile, exe) && ok;
  ok = HashFiles(sdk, folder, exe.props.p) && ok;
  ok = CacheFile(manager, folder, exe) && ok;
  return WalkFolder(manager, folder, exe) && ok;
}

}  // namespace DemoHost
