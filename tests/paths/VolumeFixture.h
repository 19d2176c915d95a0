#pragma once
// Emulated volumes for the path tests, the volume designators started over them with a fake
// driver link, and the driver's notifications built from the volumes' configuration.
//
//   C:  \Device\HarddiskVolume1   scan id 1   NTFS with a journal
//       \Device\HarddiskVolume3   scan id 3   mounted at C:\Mounts\Data
//       \Device\HarddiskVolume4   scan id 4   mounted at C:\Mounts\Data\Inner
//   F:  \Device\HarddiskVolume5   scan id 5   also mounted at C:\Mounts\Stick
//       \Device\HarddiskVolume7   scan id 7   reached by its GUID only
//   E:  \Device\HarddiskVolume10  scan id 10  FAT, no journal
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hub/Operation.h"
#include "paths/VolumeDesignators.h"
#include "platform/emu/Text.h"
#include "platform/emu/Volumes.h"
#include "tests/support/StartedDesignators.h"
#include "tests/support/TempFolder.h"
#include "tests/sdk/LogCapture.h"

namespace PathsTest {

using Platform::Emu::VolumeConfig;
using Platform::Emu::Volumes;
using TestSupport::BuiltRecord;
using TestSupport::FakeDriverLink;
using TestSupport::VolumeFacts;
using Z::Paths::VolumeDesignators;
using Z::Paths::VolumeInfo;

struct EmulatedVolume {
  const char16_t* device;
  char16_t letter;
  std::vector<std::u16string> folders;
  const char16_t* guid;
  int32_t scanId;
  uint64_t journalId;
  const char16_t* fileSystem = u"NTFS";
};

inline const std::vector<EmulatedVolume>& Layout() {
  static const std::vector<EmulatedVolume> layout = {
      {u"\\Device\\HarddiskVolume1", u'C', {}, u"{c0c0c0c0-0000-4000-8000-000000000001}", 1, 0x01D9000000000001},
      {u"\\Device\\HarddiskVolume3", 0, {u"C:\\Mounts\\Data"}, u"{da7ada7a-0000-4000-8000-000000000003}", 3,
       0x01D9000000000003},
      {u"\\Device\\HarddiskVolume4", 0, {u"C:\\Mounts\\Data\\Inner"}, u"{1aae1aae-0000-4000-8000-000000000004}", 4,
       0x01D9000000000004},
      {u"\\Device\\HarddiskVolume5", u'F', {u"C:\\Mounts\\Stick"}, u"{57c57c57-0000-4000-8000-000000000005}", 5,
       0x01D9000000000005},
      {u"\\Device\\HarddiskVolume7", 0, {}, u"{ba5eba5e-0000-4000-8000-000000000007}", 7, 0x01D9000000000007},
      {u"\\Device\\HarddiskVolume10", u'E', {}, u"{e0e0e0e0-0000-4000-8000-000000000010}", 10, 0, u"FAT"},
  };
  return layout;
}

inline const EmulatedVolume& VolumeOf(int32_t scanId) {
  for (const EmulatedVolume& v : Layout()) {
    if (v.scanId == scanId) return v;
  }
  throw std::out_of_range("no such volume in the layout");
}

// "\??\Volume{...}", the driver's form.
inline std::u16string DriverGuidName(int32_t scanId) { return u"\\??\\Volume" + std::u16string(VolumeOf(scanId).guid); }
// "\\?\Volume{...}\", the system's form.
inline std::u16string SystemGuidName(int32_t scanId) {
  return u"\\\\?\\Volume" + std::u16string(VolumeOf(scanId).guid) + u"\\";
}

// What the driver reports for a volume when it arrives.
inline VolumeFacts FactsOf(int32_t scanId) {
  const EmulatedVolume& v = VolumeOf(scanId);
  VolumeFacts facts;
  facts.scanId = v.scanId;
  facts.ntName = v.device;
  facts.guidName = DriverGuidName(scanId);
  facts.fileSystemType = std::u16string(v.fileSystem) == u"NTFS" ? 2 : 3;
  facts.journalId = v.journalId;
  return facts;
}

inline std::string Utf8(std::u16string_view text) { return Platform::Emu::ToUtf8(text); }
// The kit's wide text as a standard string, for comparisons.
inline std::u16string Std(const Z::WString& text) { return std::u16string(text.data(), text.size()); }

// A built record with the operation view over it, for the calls that take the operation.
class RecordView {
 public:
  explicit RecordView(BuiltRecord record) : record_(std::move(record)), view_(record_.Record(), record_.Size()) {}
  Z::QB::Operation* operator&() { return &view_; }

 private:
  BuiltRecord record_;
  Z::QB::Operation view_;
};

using TestSupport::Arrive;
using TestSupport::Deliver;
using TestSupport::Remove;

// Adds the layout to the emulated namespace and takes it away again.
class EmulatedVolumes {
 public:
  EmulatedVolumes() {
    for (const EmulatedVolume& v : Layout()) {
      folders_.push_back(std::make_unique<TestSupport::TempFolder>());
      VolumeConfig config;
      config.deviceName = v.device;
      config.driveLetter = v.letter;
      config.mountFolders = v.folders;
      config.guid = v.guid;
      config.fileSystem = v.fileSystem;
      config.journalId = v.journalId;
      config.hostFolder = folders_.back()->Path().string();
      result_ = std::max(result_, Volumes::Instance().Add(config));
    }
  }
  ~EmulatedVolumes() { Volumes::Instance().Clear(); }
  EmulatedVolumes(const EmulatedVolumes&) = delete;
  EmulatedVolumes& operator=(const EmulatedVolumes&) = delete;

  // 0 when every volume was added.
  uint32_t Result() const { return result_; }
  // The driver link's DOS names as the filter library gives them: the letter, else the first
  // mount folder, for the NT name and both GUID forms.
  static void ServeDosNames(FakeDriverLink* link) {
    for (const EmulatedVolume& v : Layout()) {
      const std::u16string dos = v.letter != 0 ? std::u16string{v.letter, u':'}
                                 : v.folders.empty() ? std::u16string() : v.folders.front();
      if (dos.empty()) continue;
      link->SetDosName(v.device, dos);
      link->SetDosName(DriverGuidName(v.scanId), dos);
      link->SetDosName(u"\\\\?\\Volume" + std::u16string(v.guid), dos);
    }
  }

 private:
  std::vector<std::unique_ptr<TestSupport::TempFolder>> folders_;
  uint32_t result_ = 0;
};

// The designators in an object manager beside a fake driver link, started, with the layout's
// volumes emulated and (unless a test says otherwise) reported by the driver.
class VolumeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(volumes_.Result(), 0u);
    started_ = std::make_unique<TestSupport::StartedDesignators>(MakeDesignators());
    link_ = started_->Link();
    designators_ = started_->Get();
    EmulatedVolumes::ServeDosNames(link_);
  }
  void TearDown() override { started_.reset(); }

  // Tests that need another journal query make their own.
  virtual VolumeDesignators* MakeDesignators() { return VolumeDesignators::Make(nullptr); }

  void ArriveAll() {
    for (const EmulatedVolume& v : Layout()) ASSERT_EQ(Arrive(designators_, FactsOf(v.scanId)), 0u);
  }

  bool Logged(const std::string& message) const {
    const auto messages = log_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  size_t CountLogged(const std::string& message) const {
    const auto messages = log_.Messages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
  }

  ZTest::LogCapture log_;
  EmulatedVolumes volumes_;
  std::unique_ptr<TestSupport::StartedDesignators> started_;
  FakeDriverLink* link_ = nullptr;
  VolumeDesignators* designators_ = nullptr;
};

}  // namespace PathsTest
