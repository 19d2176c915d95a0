#pragma once
// Files on emulated volumes for the basic provider: C: an NTFS fixed disk with a change journal
// and a known GUID, E: a FAT removable disk. Each test fills the properties of a fresh image
// object and calls the provider with it as the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cx/FSHelper.h"
#include "platform/Files.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Volumes.h"
#include "process/IImage.h"
#include "process/Image.h"
#include "providers/Basic.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/PEBuilder.h"
#include "tests/support/TempFolder.h"
#include "values/IProps.h"

namespace BasicTests {

inline constexpr char16_t kGuidC[] = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
inline constexpr uint64_t kJournalC = 0x1D2C3B4A59687706;

// An image of the given file-header characteristics.
inline std::string PE(uint16_t characteristics) {
  TestSupport::PELayout layout;
  layout.characteristics = characteristics;
  const TestSupport::PEImage image = TestSupport::BuildPE(layout);
  return std::string(image.bytes.begin(), image.bytes.end());
}

class BasicFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    handlesBefore_ = Platform::Emu::HandleTable::Instance().Count();
    c_.Write("Tools/app.exe", PE(0x0022));
    AddVolume(u"\\Device\\HarddiskVolume3", u'C', c_, Platform::Emu::kDriveFixed, u"NTFS", kJournalC, kGuidC);
    AddVolume(u"\\Device\\HarddiskVolume5", u'E', e_, Platform::Emu::kDriveRemovable, u"FAT", 0, u"");
    provider_ = Z::PropsProvider::Basic::Create();
    ASSERT_NE(provider_, nullptr);
    NewImage();
  }
  void TearDown() override {
    EndImage();
    provider_->Release();
    Platform::Emu::Volumes::Instance().Clear();
    Platform::Emu::Volumes::Instance().ClearFileData();
    EXPECT_EQ(Platform::Emu::HandleTable::Instance().Count(), handlesBefore_) << "every handle closed";
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  void NewImage() {
    if (object_ != nullptr) EndImage();
    object_ = Z::Image::Image::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    props_ = Z::QueryInterface<Z::Props::IProps>(object_);
    ASSERT_NE(props_, nullptr);
  }
  void EndImage() {
    props_->Release();
    EXPECT_EQ(object_->Release(), 0u) << "the provider keeps no reference";
    object_ = nullptr;
  }

  uint32_t Run(const char* path) {
    if (path != nullptr) {
      EXPECT_EQ(props_->SetString("file.path", path), 0u);
    }
    return provider_->GetProps(object_, nullptr);
  }

  bool Has(uint32_t type, const char* name) const { return props_->IsType(type, name); }
  uint32_t U32(const char* name) const { return props_->GetUInt32(name, nullptr, 0xDEAD); }
  int64_t I64(const char* name) const { return props_->GetInt64(name, nullptr, -1); }
  uint8_t Flag(const char* name) const { return props_->GetFlag(name, nullptr); }
  std::vector<uint8_t> Blob(const char* name) const {
    const Z::Props::View* view = props_->GetBlob(name, nullptr, nullptr);
    if (view == nullptr) return {};
    return std::vector<uint8_t>(view->Bytes(), view->Bytes() + view->length);
  }

  // Lines the image logged that begin with the text: "Image::Open OpenFile UM refcount(" for each
  // time it opened the file, "Image::Open" for every opening asked of it.
  size_t ImageLines(const std::string& start) const {
    size_t count = 0;
    for (const std::string& m : log_.Messages()) {
      if (m.rfind(start, 0) == 0) ++count;
    }
    return count;
  }
  std::vector<std::string> Timings() const {
    std::vector<std::string> lines;
    const auto messages = log_.Messages();
    const auto tags = log_.Tags();
    for (size_t i = 0; i < messages.size() && i < tags.size(); ++i) {
      if (tags[i] == "TIMINGS") lines.push_back(messages[i]);
    }
    return lines;
  }

  // The file id and latest USN of a file, as the volume reports them.
  static uint64_t FileIdOf(const char16_t* path) {
    const Platform::HANDLE h =
        Platform::CreateFileW(path, Platform::kGenericRead, 7, nullptr, Platform::kOpenExisting, 0, nullptr);
    uint64_t id = 0;
    EXPECT_TRUE(Z::Util::FSHelper::Get().QueryFileInformation(h, id).IsOk());
    Platform::CloseHandle(h);
    return id;
  }

  static void AddVolume(const char16_t* device, char16_t letter, const TestSupport::TempFolder& folder,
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
    ASSERT_EQ(Platform::Emu::Volumes::Instance().Add(config), 0u);
  }

  TestSupport::TempFolder c_;
  TestSupport::TempFolder e_;
  ZTest::LogCapture log_;
  Z::PropsProvider::Basic* provider_ = nullptr;
  Z::IObject* object_ = nullptr;
  Z::Props::IProps* props_ = nullptr;

 private:
  int32_t liveBefore_ = 0;
  size_t handlesBefore_ = 0;
};

}  // namespace BasicTests
