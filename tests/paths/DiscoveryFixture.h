/*
 * Gives discovery tests two emulated volumes, a started cache host and a recording handler, and
 * builds tasks that work against them. SetUp adds the volumes before it starts the host, then puts
 * the class factory, the provider and the recorder into the host's manager. NewTask passes that
 * same manager to a task, which the test runs itself. Handler calls become text lines in Recorder,
 * kept under a lock and read back as copies. TearDown takes the recorder and provider out of the
 * manager before it drops the fixture's references and removes the volumes.
 */
#pragma once
// A volume discovery's world: the property cache (with its non-image list) and the basic
// provider in one object manager, beside an NTFS fixed drive C: and a FAT removable drive E:
// over temporary folders, and a handler object that notes every call it hears.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "paths/FileCacheTask.h"
#include "paths/IFileCacheHandler.h"
#include "platform/emu/Volumes.h"
#include "providers/Basic.h"
#include "sdk/GlobalObjectFactory.h"
#include "sdk/QueryInterface.h"
#include "tests/storage/PropsCacheFixture.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"

namespace DiscoveryTests {

inline std::string PE(uint16_t characteristics) {
  TestSupport::PELayout layout;
  layout.characteristics = characteristics;
  const TestSupport::PEImage image = TestSupport::BuildPE(layout);
  // The range constructor copies by length, so the zero bytes inside the image survive; building
  // from a C string would stop at the first.
  return std::string(image.bytes.begin(), image.bytes.end());
}
// The two values differ by 0x2000, the PE header's DLL bit, so these images have the same layout
// apart from their kind.
inline const std::string kExe = PE(0x0022);
inline const std::string kDll = PE(0x2022);

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII paths only. The text must be
// non-null and end in a zero unit.
inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// What a handler heard, as lines: "started", "file C:\a.exe 2", "paused", ...
class Recorder final : public Z::Object<Recorder, Z::FileCache::IHandler> {
 public:
  static constexpr const char* kClassId = "Z.Test.DiscoveryRecorder";

  uint32_t OnStarted(const char*, uint64_t) override { return Note("started"); }
  uint32_t OnFinished(const Z::FileCache::Statistics*, const char*, uint64_t) override { return Note("finished"); }
  uint32_t OnCancelled(const Z::FileCache::Statistics*, const char*, uint64_t) override {
    return Note("cancelled");
  }
  uint32_t OnPaused(const Z::FileCache::Statistics*, const char*, uint64_t) override { return Note("paused"); }
  uint32_t OnResumed(const Z::FileCache::Statistics*, const char*, uint64_t) override { return Note("resumed"); }
  uint32_t OnFile(const char16_t* path, uint32_t type, const Z::FileCache::Statistics*, const char* name, uint64_t id,
                  Z::IObject* image) override {
    // When a test sets addProperty, the handler writes a value and a flag through the image's
    // IProps, as a real handler could. An image without that interface is noted all the same.
    if (addProperty) {
      if (auto* props = Z::QueryInterface<Z::Props::IProps>(image)) {
        props->SetString("test.note", "seen");
        props->SetFlag("test.note", 1);
        props->Release();
      }
    }
    lastName = name;
    lastId = id;
    return Note("file " + Narrow(path) + " " + std::to_string(type));
  }

  // Returns a copy made under the lock, so a caller can walk the lines while further calls are
  // being noted.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> files;
    for (const std::string& line : Lines()) {
      // rfind from position 0 is a prefix test. "file C:\a.exe 2" becomes "C:\a.exe 2", so the
      // type number stays in the result, while "paused" is dropped.
      if (line.rfind("file ", 0) == 0) files.push_back(line.substr(5));
    }
    return files;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

  bool addProperty = false;
  std::string lastName;
  uint64_t lastId = 0;

 private:
  // The common end of all handler methods: it appends under the lock and returns 0, so the
  // recorder itself never answers with an error.
  uint32_t Note(std::string line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::move(line));
    return 0;
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline void AddVolume(const char16_t* device, char16_t letter, const TestSupport::TempFolder& folder,
                      uint32_t driveType, const char16_t* fileSystem, uint64_t journal, const char16_t* guid) {
  Platform::Emu::VolumeConfig config;
  config.deviceName = device;
  config.driveLetter = letter;
  config.driveType = driveType;
  config.fileSystem = fileSystem;
  config.hostFolder = folder.Path().string();
  config.journalId = journal;
  config.firstUsn = 4096;
  config.guid = guid;
  // ASSERT_EQ needs a function that returns void, and a failure leaves this helper, not the SetUp
  // that called it.
  ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(config), 0u);
}

class DiscoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed NTFS drive gets a journal id; the FAT drive below gets 0, as FAT keeps no change
    // journal.
    AddVolume(u"\\Device\\HarddiskVolume3", u'C', c, Platform::Emu::kDriveFixed, u"NTFS", 0x1D2C3B4A59687706,
              u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
    AddVolume(u"\\Device\\HarddiskVolume5", u'E', e, Platform::Emu::kDriveRemovable, u"FAT", 0,
              u"{10112233-4455-6677-8899-AABBCCDDEEFF}");
    ASSERT_EQ(host.Start(), 0u);
    // Image objects are made through the class registry, as in the SDK.
    auto* factory = Z::SDK::GlobalObjectFactory::Make(nullptr);
    host.Manager().AddObject(factory);
    factory->Release();
    // The fixture keeps its references to the provider and the recorder for the tests, unlike the
    // factory, which it releases right after adding it.
    provider = Z::PropsProvider::Basic::Create();
    ASSERT_NE(provider, nullptr);
    host.Manager().AddObject(provider);
    recorder = Recorder::Make(nullptr);
    host.Manager().AddObject(recorder);
  }
  void TearDown() override {
    // Objects leave the manager by class id while the fixture's own references still keep them
    // alive.
    host.Manager().RemoveObject(Recorder::kClassId);
    host.Manager().RemoveObject(Z::PropsProvider::Basic::kClassId);
    recorder->Release();
    provider->Release();
    // The volume table is one shared instance, so whatever SetUp added must be taken out or it
    // would still be there for the next test.
    Platform::Emu::Volumes::Instance().Remove(u"\\Device\\HarddiskVolume3");
    Platform::Emu::Volumes::Instance().Remove(u"\\Device\\HarddiskVolume5");
    Platform::Emu::Volumes::Instance().ClearFileData();
  }

  // A discovery over the roots, not yet run.
  Z::FileCache::Task* NewTask(std::vector<std::u16string> roots, uint32_t flags = 15,
                              Z::FileCache::EventCallback events = nullptr, void* eventContext = nullptr,
                              Z::FileCache::FileCallback files = nullptr, void* fileContext = nullptr) {
    Z::FileCache::DiscoveryArgs args;
    // The task gets a plain pointer to the fixture's manager, so a test must be done with the task
    // before the fixture goes.
    args.manager = &host.Manager();
    args.reportFlags = flags;
    args.eventCallback = events;
    args.eventContext = eventContext;
    args.fileCallback = files;
    args.fileContext = fileContext;
    args.name = "walk";
    args.id = 7;
    Z::FileCache::Task::RootList list;
    for (const std::u16string& root : roots) list.emplace_back(root.c_str());
    return Z::FileCache::Task::Make(nullptr, args, std::move(list));
  }

  // Members are destroyed in reverse order, so both folders go before the host; by then TearDown
  // has removed the volumes that lay over them.
  ZTest::CacheHost host;
  TestSupport::TempFolder c;
  TestSupport::TempFolder e;
  Z::IObject* provider = nullptr;
  Recorder* recorder = nullptr;
};

}  // namespace DiscoveryTests
