// An image reaching its file through the port client and the emulated driver: the section and
// handle the driver issues for a scan id are really mapped and read, and closed again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hub/DriverLink.h"
#include "hub/IQB.h"
#include "platform/Files.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"
#include "tests/process/ImageFixture.h"
#include "tests/support/DriverScope.h"

namespace ImageTests {
namespace {

using Z::Image::OpenFlags::KM;
using Z::Image::OpenFlags::UM;

// The decimal number appears in the log expectations, and 4712, one higher, serves as an id the
// driver does not know.
constexpr int64_t kScanId = 4711;

// A driver link whose commands go through the port client to the emulated driver, as the
// driver plug-in's do; what the image does not use answers 20.
class PortDriver final : public Z::Object<PortDriver, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.QB.FLTUM";

  // Must be attached before the image sends its first command, and detached while the ports still
  // exist.
  Z::QB::DriverLink link;

  // The one method that does real work; the link's status goes back to the image as it is.
  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) override {
    return link.QueryDriverInfo(command, in, inSize, out, outSize);
  }
  void* Alloc(uint32_t) override { return nullptr; }
  uint32_t Free(void*) override { return 20; }
  uint32_t GetOption(uint32_t, uint64_t*) override { return 20; }
  uint32_t SetOption(uint32_t, uint64_t) override { return 20; }
  uint32_t SendData(uint32_t, const void*, uint32_t) override { return 20; }
  uint32_t GetScanObjectHandle(const uint64_t*, uint32_t, uint8_t, uint8_t*) override { return 20; }
  uint32_t ReleaseScanObjectHandle(uint32_t, uint8_t, const uint8_t*) override { return 20; }
  uint32_t QueryScanObjectName(const uint64_t*, Z::WChar**) override { return 20; }
  uint32_t SendFileHandle(const Z::WChar*, uint8_t, uint32_t) override { return 20; }
  uint32_t GetDosName(const Z::WChar*, Z::WChar*, uint32_t) override { return 20; }
  Z::QB::PortLibrary* GetPortTable() override { return nullptr; }
  uint32_t QueryOperationList(Z::QB::OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(Z::QB::OperationListCallback, void*) override { return 20; }
};

// Stacks the parts from the bottom up: emulated driver and ports, object manager, link, then the
// properties that lead the image to them. TearDown takes them down in the reverse sense, beginning
// with the image.
class ImageEmulatedDriverTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    scope_ = std::make_unique<TestSupport::DriverScope>();
    // The ports have to be up before the link is attached to them; TearDown pairs this with Uninit
    // for the same port.
    ASSERT_EQ(scope_->Ports()->Init(Z::QB::kServiceControl), 0u);
    manager_ = Z::ObjectManager::Make(nullptr);
    driver_ = PortDriver::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    ASSERT_NE(driver_, nullptr);
    driver_->link.Attach(scope_->Ports());
    ASSERT_EQ(manager_->AddObject(driver_), 0u);
    image_->SetObjectManager(manager_);
    // Teaches the driver which file the id stands for. An id that was not added gets neither
    // section nor handle.
    scope_->Driver().AddScanFile(kScanId, u"C:\\Windows\\notepad.exe");
    ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
    // Chosen smaller than the file's 38 bytes, so the tests can tell a size bounded by file.size
    // (12) from one read from a file handle (38).
    ASSERT_EQ(props_->SetUInt64("file.size", 12), 0u);
    Describe("\\Device\\HarddiskVolume3\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe");
  }
  void TearDown() override {
    // The image must end before the check below, since closing it is what returns the issued
    // handles, and the driver must still exist to count them.
    if (object_ != nullptr) EndImage();
    EXPECT_EQ(scope_->Driver().OpenIssuedHandles(), 0u) << "the image closed what the driver issued";
    // Lets go of the ports before they are uninitialised and destroyed with the scope.
    driver_->link.Detach();
    driver_->Release();
    manager_->Release();
    scope_->Ports()->Uninit(Z::QB::kServiceControl);
    scope_.reset();
    // Comes last because its handle and memory baselines were taken before the scope existed, so
    // whatever the scope took must be gone by now.
    ImageFixture::TearDown();
  }

  // The driver's log of the image's commands (158 and 162).
  std::vector<Platform::Emu::DriverEmulator::Command> FileCommands() const {
    // Returns a copy filtered to the two file commands, so other traffic on the ports does not
    // disturb the counts. Later commands need a fresh call.
    std::vector<Platform::Emu::DriverEmulator::Command> found;
    for (const auto& command : scope_->Driver().Commands())
      if (command.command == 158 || command.command == 162) found.push_back(command);
    return found;
  }

  std::unique_ptr<TestSupport::DriverScope> scope_;
  Z::ObjectManager* manager_ = nullptr;
  PortDriver* driver_ = nullptr;
};

// Follows one image through both commands: Open sends 162 alone, and GetHandle then adds 158 for a
// real file handle.
TEST_F(ImageEmulatedDriverTest, TheDriversSectionIsMappedAndItsHandleRead) {
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  ASSERT_EQ(FileCommands().size(), 1u);
  const auto section = FileCommands()[0];
  EXPECT_EQ(section.command, 162u);
  // Checked with ASSERT because the copy below reads the first 8 bytes of the payload.
  ASSERT_EQ(section.payload.size(), 40u);
  int64_t scanId = 0;
  std::memcpy(&scanId, section.payload.data(), 8);
  EXPECT_EQ(scanId, kScanId);
  EXPECT_EQ(image_->GetSize(), 12u) << "file.size bounds the driver's data size";
  ASSERT_NE(image_->GetData(), nullptr);
  EXPECT_EQ(std::memcmp(image_->GetData(), kContent, 12), 0);

  Platform::HANDLE handle = image_->GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(FileCommands().back().command, 158u);
  int64_t size = 0;
  EXPECT_TRUE(Platform::GetFileSizeEx(handle, &size));
  // The handle shows the whole file of 38 bytes, while the image keeps reporting its bounded 12.
  EXPECT_EQ(size, static_cast<int64_t>(sizeof(kContent) - 1));
  // The section and the file handle, both issued by the driver; one Close returns both.
  EXPECT_EQ(scope_->Driver().OpenIssuedHandles(), 2u);
  image_->Close();
  EXPECT_EQ(scope_->Driver().OpenIssuedHandles(), 0u);
}

TEST_F(ImageEmulatedDriverTest, ADriverWithoutSectionGivesItsFileHandle) {
  // A successful answer of 32 zero bytes carries a zero handle, which the image treats as no
  // section and logs as 14.
  scope_->Driver().SetAnswer(162, std::vector<uint8_t>(32, 0));
  ASSERT_EQ(image_->Open(KM), 0u);
  EXPECT_TRUE(Logged("Image::Open OpenSection error(14) scanid(4711) filesize(12) path(C:\\Windows\\notepad.exe)"));
  // On this road the size is read from the handle, so file.size of 12 does not bound it and the
  // result is 38.
  EXPECT_EQ(image_->GetSize(), sizeof(kContent) - 1) << "the size of the driver's file handle";
  ASSERT_NE(image_->GetData(), nullptr);
  image_->Close();
}

TEST_F(ImageEmulatedDriverTest, AnUnknownScanIdFallsBackToUserMode) {
  // Replaces the known id with 4712, for which the driver has no file.
  ASSERT_EQ(props_->SetInt64("scan_id", kScanId + 1), 0u);
  EXPECT_EQ(image_->Open(KM), 13u) << "no section (14), then no handle (13)";
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  // The count of 1 also shows that the failed Open before it added nothing.
  EXPECT_EQ(LoggedStartingWith("Image::Open OpenFile UM refcount(1) scanid(4712)").size(), 1u);
  image_->Close();
}

TEST_F(ImageEmulatedDriverTest, ThePortClientsErrorsPassUnchanged) {
  // An HRESULT that wraps the Windows error 5, access denied, in its low 16 bits, and that plain 5
  // is what Open returns. Both commands must fail, or the handle road would still open the file.
  scope_->Driver().FailCommand(162, static_cast<int32_t>(0x80070005));
  scope_->Driver().FailCommand(158, static_cast<int32_t>(0x80070005));
  EXPECT_EQ(image_->Open(KM), 5u);
  EXPECT_TRUE(Logged("Image::Open OpenSection error(5) scanid(4711) filesize(12) path(C:\\Windows\\notepad.exe)"));
  EXPECT_FALSE(image_->IsOpen());
}

}  // namespace
}  // namespace ImageTests
