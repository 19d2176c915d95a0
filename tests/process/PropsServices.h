/*
 * Supplies a process manager with predictable volume, cache and provider services and keeps the
 * order in which they were called. The caches and providers write to a trail that the test owns
 * and shares among them, so one list shows how their calls interleave; the designators keep a
 * trail of their own. Calls are noted before they are answered, so failed look-ups appear as well.
 * Methods that just return 20 leave no note.
 */
#pragma once
// Stand-ins for the services a process's properties come from: volume designators that know one
// volume, property caches and property providers that note every call in a shared trail.
//
//   auto* designators = PropsServices::Designators::Make(nullptr);   // C: is \Device\HarddiskVolume3
//   auto* cache = PropsServices::Cache<1>::Make(nullptr, "cache", &trail);
//   cache->adds = "cached.size";        // Load adds this property
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "paths/IVolumeDesignators.h"
#include "process/IImage.h"
#include "providers/IPropsProvider.h"
#include "sdk/QueryInterface.h"
#include "storage/IPropsCache.h"
#include "tests/support/QuietPlugin.h"
#include "values/IProps.h"

namespace PropsServices {

inline constexpr char16_t kGuidName[] = u"\\??\\Volume{00112233-4455-6677-8899-aabbccddeeff}";
inline constexpr uint8_t kGuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Fill reports this journal id for the known volume, so a test can compare against the constant.
inline constexpr uint64_t kJournalId = 0x1234567890;

// Calls noted in order, from any thread.
class Trail {
 public:
  void Note(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the lock need not be held while a test compares the entries.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  // Mutable because Entries is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Knows C: as \Device\HarddiskVolume3 with the file system `fileSystem`; any other path is
// unknown (3).
class Designators final : public TestSupport::QuietPlugin<Designators, Z::Paths::IVolumeDesignators> {
 public:
  static constexpr const char* kClassId = "Z.Test.Designators";
  // Has no trailing backslash; the rest of a path brings its own.
  static constexpr char16_t kNt[] = u"\\Device\\HarddiskVolume3";

  // Read on each volume query, so a test can change it between calls.
  uint32_t fileSystem = 2;
  Trail trail;

  uint32_t GetDosPathFromNTPath(const Z::WChar* ntPath, Z::WString& out) override {
    trail.Note("dos from nt");
    // Cleared before the check, so a caller that gets 3 also gets an empty path and not an old
    // one.
    out.clear();
    const std::u16string_view path(ntPath);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    if (path.rfind(kNt, 0) != 0) return 3;
    out = u"C:";
    // The length leaves out the terminating null that the array's size would include.
    // \Device\HarddiskVolume3\a.dll keeps \a.dll and becomes C:\a.dll.
    out += path.substr(std::char_traits<char16_t>::length(kNt));
    return 0;
  }
  uint32_t GetNTPathFromDosPath(const Z::WChar* dosPath, Z::WString& out) override {
    trail.Note("nt from dos");
    out.clear();
    const std::u16string_view path(dosPath);
    if (path.rfind(u"C:\\", 0) != 0) return 3;
    out = kNt;
    // Skips the two characters of C: and keeps the backslash, so C:\a.dll becomes
    // \Device\HarddiskVolume3\a.dll.
    out += path.substr(2);
    return 0;
  }
  uint32_t GetVolumeInfoByNTPath(const Z::WChar* ntPath, Z::Paths::VolumeInfo& out) override {
    trail.Note("volume by nt");
    // For an unknown volume the caller's structure is left untouched, unlike the path look-ups,
    // which clear their output.
    return std::u16string_view(ntPath).rfind(kNt, 0) == 0 ? Fill(out) : 3;
  }
  uint32_t GetVolumeInfoForPath(const Z::WChar* dosPath, Z::Paths::VolumeInfo& out) override {
    trail.Note("volume by dos");
    return std::u16string_view(dosPath).rfind(u"C:\\", 0) == 0 ? Fill(out) : 3;
  }

  uint32_t GetDosPathFromNTPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetNTPathFromDosPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t NormalizeToNTPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetDriveLetterFromVGName(const Z::WChar*, Z::WChar&) override { return 20; }
  uint32_t GetVolumeInfoByDriveLetter(Z::WChar, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetVolumeInfoByScanID(int32_t, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetVolumeInfoByVGName(const Z::WChar*, Z::Paths::VolumeInfo&) override { return 20; }
  uint32_t GetDosPathFromVGPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetDosPathFromVGPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVGPathFromDosPath(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVGPathFromDosPathFallback(const Z::WChar*, Z::WString&) override { return 20; }
  uint32_t GetVolumeInfoByMountPoint(const Z::WChar*, Z::Paths::VolumeInfo&) override { return 20; }

 private:
  // Sets these four fields and no others; the rest keep whatever the caller had in them.
  uint32_t Fill(Z::Paths::VolumeInfo& out) const {
    out.ntName = kNt;
    out.guidName = kGuidName;
    out.fileSystemType = fileSystem;
    out.journalId = kJournalId;
    return 0;
  }
};

// Load adds `adds` (a u32 1) when set; both calls note "<name> load" or "<name> save". The
// number tells apart the class ids of several caches in one object manager.
template <int N>
class Cache final : public TestSupport::QuietPlugin<Cache<N>, Z::Props::IPropsCache> {
 public:
  // Tells apart 1 and 2 alone: every number other than 1 gets the second id, so a third cache in
  // one object manager would need an id of its own.
  static constexpr const char* kClassId = N == 1 ? "Z.Test.Cache1" : "Z.Test.Cache2";

  // The trail is borrowed, not owned, and has to outlive the cache.
  Cache(std::string name, Trail* trail) : name_(std::move(name)), trail_(trail) {}
  std::string adds;

  uint32_t Load(Z::IObject* owner) override {
    // Noted even when nothing is added, so the trail shows that the cache was asked.
    trail_->Note(name_ + " load");
    if (!adds.empty()) {
      auto* props = Z::QueryInterface<Z::Props::IProps>(owner);
      (void)props->SetUInt32(adds.c_str(), 1);
      props->Release();
    }
    // Non-zero on purpose: a caller that took this status as a failure would stop early, and the
    // trail would show it.
    return 23;  // ignored
  }
  uint32_t Save(Z::IObject*) override {
    trail_->Note(name_ + " save");
    return 23;
  }

  // The enumeration and look-up calls from here on are neither noted nor supported.
  uint32_t BeginVolumeEnumeration(void**) override { return 20; }
  uint32_t EndEnumeration(void*) override { return 20; }
  uint32_t NextVolume(void*, uint64_t*, uint8_t*, char*, char*, uint32_t*, uint32_t*) override { return 20; }
  uint32_t NextVolume(void*, uint64_t*, uint8_t*, Z::WChar*, Z::WChar*, uint32_t*, uint32_t*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const Z::WChar*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const char*) override { return 20; }
  uint32_t BeginFileEnumeration(void**, const uint8_t*) override { return 20; }
  uint32_t EndFileEnumeration(void*) override { return 20; }
  uint32_t NextFile(void*, Z::Props::IProps*) override { return 20; }
  uint32_t Clean() override { return 20; }
  uint32_t FlushAsyncOperations() override { return 20; }
  uint32_t LoadByPath(const Z::WChar*, const Z::WChar*, Z::Props::IProps*) override { return 20; }
  uint32_t LoadByFileID(const Z::WChar*, uint64_t, Z::Props::IProps*) override { return 20; }

 private:
  std::string name_;
  Trail* trail_;
};

// Notes "<name> props <context>" and opens the image as real providers do, leaving the opening
// for the manager to end.
template <int N>
class Provider final : public TestSupport::QuietPlugin<Provider<N>, Z::Props::IPropsProvider> {
 public:
  // Works like the cache's id: 1 and 2 are distinct, and any other number shares the second.
  static constexpr const char* kClassId = N == 1 ? "Z.Test.Provider1" : "Z.Test.Provider2";

  Provider(std::string name, Trail* trail) : name_(std::move(name)), trail_(trail) {}

  uint32_t GetProps(Z::IObject* owner, void* context) override {
    // The context is read as a null-terminated char string, so a test must pass one or null. A
    // provider named p given the context x notes "p props x".
    trail_->Note(name_ + " props " + (context != nullptr ? static_cast<const char*>(context) : "(null)"));
    // An owner that is no image is noted and otherwise left alone.
    if (auto* image = Z::QueryInterface<Z::Image::IImage>(owner)) {
      (void)image->Open(Z::Image::OpenFlags::UM);
      // Gives back the interface reference alone; the opening made above stays in force.
      image->Release();
    }
    return 23;  // ignored
  }

 private:
  std::string name_;
  Trail* trail_;
};

}  // namespace PropsServices
