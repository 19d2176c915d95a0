/*
 * Prepares what tests of an open image share: host files mounted as emulated volumes, a process
 * whose user may open the share, and one image with its two interfaces. A test fills the
 * properties through Describe and OnRemoteVolume, opens the image, and judges the outcome by the
 * captured log and the number of handles held. Baselines of object bytes and handles are taken
 * before anything is made and compared in TearDown, so a leak is reported by the test that caused
 * it. A derived fixture calls this SetUp first and this TearDown last, and may end the image
 * earlier with EndImage.
 */
#pragma once
// Images over files of the emulated volume namespace: C: (\Device\HarddiskVolume3, a local
// disk) and Z: (\Device\HarddiskVolume9, a remote share whose files open only for the user of
// process 700). Each test starts with a fresh image whose properties it fills, and ends with
// every handle the image took closed and the calling thread back to its own user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/Security.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Processes.h"
#include "platform/emu/Volumes.h"
#include "process/IImage.h"
#include "process/Image.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"

namespace ImageTests {

// Given both to the Z: volume as its allowed user and to process 700; the share can be opened as
// that process's user because the two match.
inline constexpr char16_t kShareUser[] = u"S-1-5-21-7-7-7-1001";
inline constexpr uint32_t kParent = 700;
// 38 characters. sizeof counts the terminating zero as well, so comparisons use sizeof minus 1.
inline constexpr char kContent[] = "MZ this is the image under examination";

class ImageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    handlesBefore_ = Platform::Emu::HandleTable::Instance().Count();
    local_.Write("Windows/notepad.exe", kContent);
    local_.Write("Windows/empty.dat", "");
    share_.Write("tools/a.exe", kContent);
    AddVolume(u"\\Device\\HarddiskVolume3", u'C', local_, Platform::Emu::kDriveFixed, u"");
    AddVolume(u"\\Device\\HarddiskVolume9", u'Z', share_, Platform::Emu::kDriveRemote, kShareUser);
    Platform::Emu::Processes::Instance().Add(kParent, kShareUser);
    object_ = Z::Image::Image::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    // Each interface holds a reference of its own, which makes three with object_; EndImage gives
    // back all three.
    image_ = Z::QueryInterface<Z::Image::IImage>(object_);
    props_ = Z::QueryInterface<Z::Props::IProps>(object_);
    ASSERT_NE(image_, nullptr);
    ASSERT_NE(props_, nullptr);
  }
  void TearDown() override {
    // Skipped when a derived TearDown has already ended the image or when it was never made.
    if (object_ != nullptr) EndImage();
    // Checked after the image has ended but before the emulated state is cleared. These are
    // EXPECTs, so the cleanup below still runs after a failure and the next test does not inherit
    // this one's user or volumes.
    EXPECT_EQ(Platform::Emu::HandleTable::Instance().Count(), handlesBefore_) << "every handle closed";
    EXPECT_EQ(Platform::Emu::ImpersonatedUser(), u"") << "the impersonation was reverted";
    Platform::CallFaults::Reset();
    Platform::RevertToSelf();
    Platform::Emu::Processes::Instance().Clear();
    Platform::Emu::Volumes::Instance().Clear();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // Needs both interfaces to be set. The last Release must return 0, so a test that still holds an
  // interface of the image fails here.
  void EndImage() {
    props_->Release();
    image_->Release();
    EXPECT_EQ(object_->Release(), 0u);
    object_ = nullptr;
  }

  // The properties of a file, as the image's creators write them.
  void Describe(const char* ntPath, const char* path) {
    // Null leaves the property unset, which differs from setting an empty text.
    if (ntPath != nullptr) {
      ASSERT_EQ(props_->SetString("file.ntpath", ntPath), 0u);
    }
    if (path != nullptr) {
      ASSERT_EQ(props_->SetString("file.path", path), 0u);
    }
  }
  // A failed ASSERT in here leaves this helper alone, and the calling test goes on.
  void OnRemoteVolume(uint32_t parentPid) {
    ASSERT_EQ(props_->SetUInt32("parent_pid", parentPid), 0u);
    ASSERT_EQ(props_->SetUInt32("volume.type", 8), 0u);
  }

  // Compares whole messages; for texts with a pointer in them use LoggedStartingWith.
  bool Logged(const std::string& message) const {
    const auto messages = log_.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  // Messages that begin with the text.
  std::vector<std::string> LoggedStartingWith(const std::string& start) const {
    std::vector<std::string> found;
    // rfind with position 0 can match at the start alone, so a text found further inside a message
    // does not count.
    for (const std::string& m : log_.Messages())
      if (m.rfind(start, 0) == 0) found.push_back(m);
    return found;
  }

  // Counts handles of the whole emulated process since SetUp, including those made by a test
  // driver. The result is unsigned and would wrap if the count fell below the baseline.
  size_t HandlesHeld() const { return Platform::Emu::HandleTable::Instance().Count() - handlesBefore_; }

  Z::IObject* object_ = nullptr;
  Z::Image::IImage* image_ = nullptr;
  Z::Props::IProps* props_ = nullptr;
  TestSupport::TempFolder local_;
  TestSupport::TempFolder share_;
  ZTest::LogCapture log_;

 private:
  static void AddVolume(const char16_t* device, char16_t letter, const TestSupport::TempFolder& folder,
                        uint32_t driveType, const char16_t* user) {
    Platform::Emu::VolumeConfig config;
    config.deviceName = device;
    config.driveLetter = letter;
    config.driveType = driveType;
    config.hostFolder = folder.Path().string();
    config.allowedUser = user;
    ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(config), 0u);
  }

  int32_t liveBefore_ = 0;
  size_t handlesBefore_ = 0;
};

}  // namespace ImageTests
