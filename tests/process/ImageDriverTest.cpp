// The driver roads of an image: a section (command 162) or a file handle (158) that the driver
// makes for the file it knows by the operation's scan id. The driver here is a test double
// behind "Z.QB.IQB" that issues real sections and handles of the emulated kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hub/IQB.h"
#include "platform/Files.h"
#include "platform/Native.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"
#include "tests/process/ImageFixture.h"

namespace ImageTests {
namespace {

using Platform::HANDLE;
using Z::Image::OpenFlags::KeepOpen;
using Z::Image::OpenFlags::KM;
using Z::Image::OpenFlags::UM;

// In decimal this is 72623859790382856, the number that the log expectations below spell out. All
// eight bytes differ, so a truncated or byte-swapped copy of the id would not compare equal.
constexpr int64_t kScanId = 0x0102030405060708;
// The terminating zero is not part of the file, which leaves 38 bytes; the log expectation
// filesize(38) depends on it.
constexpr uint64_t kDataSize = sizeof(kContent) - 1;

// What the driver does with one command.
enum class Answer {
  kHandle,     // a section (162) or file handle (158) of the file
  kNoHandle,   // success with handle 0
  // Made by handing out a plain file handle where a section is expected.
  kNotAView,   // 162: a handle that no view can be mapped from
  // Made by handing out a section where a file handle is expected.
  kNotAFile,   // 158: a handle whose size cannot be read
  kFails,      // a Windows error
};

// Tests script it through its public fields and then read back what the image asked. Each request
// is recorded before it is answered, so failing commands count too. The handles it gives out
// belong to the image; the double keeps none, and a handle the image forgets shows up in
// HandlesHeld().
class FakeDriver final : public Z::Object<FakeDriver, Z::QB::IQB> {
 public:
  static constexpr const char* kClassId = "Z.QB.FLTUM";

  struct Request {
    uint32_t command;
    int64_t scanId;
    bool restZero;
    uint32_t inSize;
    uint32_t outSize;
  };

  // Must name an existing file before a test asks for an answer that carries a handle; the fixture
  // sets it to the file behind C:.
  std::string hostFile;
  Answer section = Answer::kHandle;
  Answer handle = Answer::kHandle;
  uint32_t error = 87;
  // Reported for command 162 whatever the section really holds, so a test can vary it
  // independently of the file.
  uint64_t dataSize = kDataSize;
  std::vector<Request> requests;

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

  // Expects at least 8 input bytes, starting with the scan id. The output needs 16 bytes for a
  // handle and the full 32 for command 162; the sizes are recorded, not checked.
  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out,
                           uint32_t outSize) override {
    Request request{command, 0, true, inSize, outSize};
    const auto* bytes = static_cast<const uint8_t*>(in);
    std::memcpy(&request.scanId, bytes, sizeof request.scanId);
    // Folds the bytes after the scan id into one flag. With the 40-byte input that is bytes 8 to
    // 39, and a single nonzero one turns restZero false for good.
    for (uint32_t i = 8; i < inSize; ++i) request.restZero = request.restZero && bytes[i] == 0;
    requests.push_back(request);
    // Any command other than 162 gets the answer scripted for the file handle.
    const Answer answer = command == 162 ? section : handle;
    // Returns before the output is written, so the caller's buffer stays as it was.
    if (answer == Answer::kFails) return error;
    uint64_t value = 0;
    // kNoHandle skips this block: the value stays 0 and the command still reports success.
    if (answer == Answer::kHandle || answer == Answer::kNotAView || answer == Answer::kNotAFile) {
      HANDLE file = OpenFile();
      if (command == 162 && answer == Answer::kHandle) {
        value = Value(Platform::CreateFileMappingW(file, nullptr, Platform::kPageReadonly, 0, 0, nullptr));
        // The section keeps the file open by itself, so the file handle can go at once. Left open,
        // it would add a second handle and break the tests that expect the section alone to be
        // held.
        Platform::CloseHandle(file);
      } else if (answer == Answer::kNotAFile) {
        value = Value(Platform::CreateFileMappingW(file, nullptr, Platform::kPageReadonly, 0, 0, nullptr));
        Platform::CloseHandle(file);
      } else {
        value = Value(file);  // a file handle, which no view is mapped from directly
      }
    }
    // The handle fills bytes 8 to 15 of the output, and for a section the data size fills bytes 24
    // to 31, the end of the 32 bytes.
    std::memcpy(static_cast<uint8_t*>(out) + 8, &value, sizeof value);
    if (command == 162) std::memcpy(static_cast<uint8_t*>(out) + 24, &dataSize, sizeof dataSize);
    return 0;
  }

  std::vector<uint32_t> Commands() const {
    std::vector<uint32_t> commands;
    for (const Request& r : requests) commands.push_back(r.command);
    return commands;
  }

 private:
  // Opens a fresh handle on each call, and the caller must close it or pass it on. The path is
  // widened character by character, which is right for ASCII paths alone.
  HANDLE OpenFile() const {
    const std::u16string path(hostFile.begin(), hostFile.end());
    return Platform::CreateFileW(path.c_str(), Platform::kGenericRead, Platform::kFileShareRead, nullptr,
                                 Platform::kOpenExisting, 0, nullptr);
  }
  static uint64_t Value(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
};

// Puts the scripted driver in an object manager that the image is given, and describes one file
// that both roads can reach: the driver through its host path, user mode through the emulated C:
// volume.
class ImageDriverTest : public ImageFixture {
 protected:
  void SetUp() override {
    // Comes first because it writes notepad.exe and makes image_ and props_, which the lines below
    // use.
    ImageFixture::SetUp();
    manager_ = Z::ObjectManager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    driver_ = FakeDriver::Make(nullptr);
    ASSERT_NE(driver_, nullptr);
    driver_->hostFile = local_ / "Windows/notepad.exe";
    ASSERT_EQ(manager_->AddObject(driver_), 0u);
    EXPECT_EQ(image_->SetObjectManager(manager_), 0u);
    ASSERT_EQ(props_->SetInt64("scan_id", kScanId), 0u);
    // Equal to the driver's data size by default, so neither bounds the other; tests that need a
    // difference set 10 or 0.
    ASSERT_EQ(props_->SetUInt64("file.size", kDataSize), 0u);
    Describe("\\Device\\HarddiskVolume3\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe");
  }
  void TearDown() override {
    // The image goes before the driver and manager it was given. EndImage clears object_, so the
    // base TearDown does not release it a second time.
    if (object_ != nullptr) EndImage();
    driver_->Release();
    manager_->Release();
    ImageFixture::TearDown();
  }

  Z::ObjectManager* manager_ = nullptr;
  FakeDriver* driver_ = nullptr;
};

TEST_F(ImageDriverTest, TheSectionRoadComesFirstAndOpensNoFileHandle) {
  // Below the driver's 38, so the reported size shows which one wins: the smaller of 38 and 10 is
  // 10.
  ASSERT_EQ(props_->SetUInt64("file.size", 10), 0u);
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  ASSERT_EQ(driver_->requests.size(), 1u);
  const FakeDriver::Request& request = driver_->requests[0];
  EXPECT_EQ(request.command, 162u);
  EXPECT_EQ(request.scanId, kScanId);
  EXPECT_TRUE(request.restZero);
  // 8 bytes of scan id and 32 zero bytes.
  EXPECT_EQ(request.inSize, 40u);
  EXPECT_EQ(request.outSize, 32u);
  EXPECT_TRUE(image_->IsOpen());
  EXPECT_EQ(HandlesHeld(), 1u) << "the section alone";
  EXPECT_EQ(image_->GetSize(), 10u) << "the smaller of the driver's size and file.size";
  ASSERT_NE(image_->GetData(), nullptr);
  EXPECT_EQ(std::memcmp(image_->GetData(), kContent, 10), 0);
  // The text stops at the pointer, whose value changes from run to run; the rest of the message is
  // searched for separately.
  const auto opened = LoggedStartingWith("Image::Open OpenSection refcount(1) scanid(72623859790382856) m_pFile(");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("m_cbMapSize(10) filesize(10) path(C:\\Windows\\notepad.exe)"), std::string::npos)
      << opened[0];
  image_->Close();
  EXPECT_EQ(HandlesHeld(), 0u);
}

// Runs one image through five scripts of driver answers. In the third row the section road fails
// with 14 and the handle road with 13, and Open returns 13. In the second the same failures are
// followed by user mode, because UM is among the flags, and Open returns 0.
TEST_F(ImageDriverTest, EachRoadIsTriedInTurnAndTheLastFailureIsTheAnswer) {
  const struct {
    const char* what;
    Answer section;
    Answer handle;
    uint64_t flags;
    uint32_t status;
    std::vector<uint32_t> commands;
    const char* opened;  // the refcount message of the road that opened, or the error messages
  } cases[] = {
      {"no section: the driver's file handle", Answer::kNoHandle, Answer::kHandle, KM | UM, 0, {162, 158},
       "Image::Open OpenFile KM refcount(1)"},
      {"no section, no handle: user mode", Answer::kNoHandle, Answer::kNoHandle, KM | UM, 0, {162, 158},
       "Image::Open OpenFile UM refcount(1)"},
      {"driver alone, no handle", Answer::kNoHandle, Answer::kNoHandle, KM, 13, {162, 158},
       "Image::Open OpenFile KM error(13)"},
      {"driver errors pass unchanged", Answer::kFails, Answer::kFails, KM, 87, {162, 158},
       "Image::Open OpenFile KM error(87)"},
      {"a handle whose size cannot be read", Answer::kFails, Answer::kNotAFile, KM, 23, {162, 158},
       "Image::Open OpenFile KM error(23)"},
  };
  for (const auto& c : cases) {
    // One image and one driver serve all rows, so the request list starts empty in each and the
    // Close below ends the opening before the next row.
    driver_->requests.clear();
    driver_->section = c.section;
    driver_->handle = c.handle;
    EXPECT_EQ(image_->Open(c.flags), c.status) << c.what;
    EXPECT_EQ(driver_->Commands(), c.commands) << c.what;
    // The log is not cleared between rows, but each row looks for a text of its own, so an earlier
    // row's message cannot satisfy it.
    EXPECT_EQ(LoggedStartingWith(c.opened).empty(), false) << c.what;
    // Success with handle 0 is logged as 14, while a driver that fails has its own error passed on
    // instead.
    if (c.section == Answer::kNoHandle) {
      EXPECT_FALSE(LoggedStartingWith("Image::Open OpenSection error(14)").empty()) << c.what;
    }
    EXPECT_EQ(image_->IsOpen(), c.status == 0) << c.what;
    if (c.status == 0) {
      // These openings go through a file handle, so the size is that of the file, 38 bytes.
      EXPECT_EQ(image_->GetSize(), kDataSize) << c.what;
    }
    image_->Close();
    EXPECT_EQ(HandlesHeld(), 0u) << c.what;
  }
}

// Here 20 is the error for both commands, the same answer the double gives for the methods it does
// not serve.
TEST_F(ImageDriverTest, WithTheReplayPluginOnlyUserModeOpens) {
  driver_->section = Answer::kFails;
  driver_->handle = Answer::kFails;
  driver_->error = 20;
  EXPECT_EQ(image_->Open(KM), 20u);
  EXPECT_TRUE(Logged("Image::Open OpenSection error(20) scanid(72623859790382856) filesize(38) "
                     "path(C:\\Windows\\notepad.exe)"));
  // The failed Open before it needs no Close. This opening is left for TearDown to end, where the
  // base fixture checks that its handles are gone.
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  EXPECT_EQ(image_->GetSize(), kDataSize);
}

// A view length of 0 means the whole section to the mapping call, so all 38 bytes can be read
// although the reported size is the smaller of 38 and 0.
TEST_F(ImageDriverTest, AFileSizeOfZeroMapsTheWholeSection) {
  ASSERT_EQ(props_->SetUInt64("file.size", 0), 0u);
  ASSERT_EQ(image_->Open(KM), 0u);
  ASSERT_NE(image_->GetData(), nullptr) << "a view of the whole section";
  EXPECT_EQ(std::memcmp(image_->GetData(), kContent, kDataSize), 0);
  EXPECT_EQ(image_->GetSize(), 0u) << "while the size reported is 0";
}

// Open succeeds on any nonzero handle; the failure appears at GetData, which gives up the section.
// The opening count survives that: the second Open raises it from 1 to 2 without a request, and it
// takes two Closes to reach refcount(0), logged once.
TEST_F(ImageDriverTest, AViewThatCannotBeMappedClosesTheDriversSectionToo) {
  driver_->section = Answer::kNotAView;
  ASSERT_EQ(image_->Open(KM), 0u) << "the driver answered with a handle";
  EXPECT_TRUE(image_->IsOpen());
  EXPECT_EQ(image_->GetData(), nullptr);
  EXPECT_FALSE(image_->IsOpen()) << "the section handle was closed";
  EXPECT_EQ(HandlesHeld(), 0u);
  EXPECT_EQ(image_->Open(KM), 0u) << "still counted as open";
  EXPECT_EQ(driver_->requests.size(), 1u) << "an opening added, nothing asked";
  image_->Close();
  image_->Close();
  EXPECT_EQ(LoggedStartingWith("Image::Close force(false) refcount(0)").size(), 1u);
}

TEST_F(ImageDriverTest, GetHandleAsksTheDriverForASectionOnlyImage) {
  ASSERT_EQ(image_->Open(KM), 0u);
  // Drops the 162 of the opening, so the list shows what GetHandle alone asked.
  driver_->requests.clear();
  HANDLE handle = image_->GetHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(driver_->Commands(), std::vector<uint32_t>{158});
  // The handle stays with the image: a second call returns the same one, and callers must not
  // close it.
  EXPECT_EQ(image_->GetHandle(), handle) << "asked once";
  EXPECT_EQ(driver_->requests.size(), 1u);
  EXPECT_EQ(HandlesHeld(), 2u) << "section and file handle";
  EXPECT_EQ(LoggedStartingWith("Image::GetHandle CreateHandle scanid(72623859790382856) m_pFile(").size(), 1u);
  image_->Close();
  EXPECT_EQ(HandlesHeld(), 0u) << "the last close releases the handle too";
}

// The image remembers that it tried, not just what it got. Even when the driver could answer
// again, GetHandle returns null without a request until a Close and a new Open.
TEST_F(ImageDriverTest, AFailedGetHandleIsNotRetriedUntilTheFinalClose) {
  ASSERT_EQ(image_->Open(KM), 0u);
  driver_->handle = Answer::kNoHandle;
  driver_->requests.clear();
  EXPECT_EQ(image_->GetHandle(), nullptr);
  EXPECT_TRUE(Logged("Image::GetHandle CreateHandle error(13) scanid(72623859790382856) "
                     "path(C:\\Windows\\notepad.exe)"));
  driver_->handle = Answer::kHandle;
  EXPECT_EQ(image_->GetHandle(), nullptr) << "the attempt was made";
  EXPECT_EQ(driver_->requests.size(), 1u);
  image_->Close();
  ASSERT_EQ(image_->Open(KM), 0u);
  EXPECT_NE(image_->GetHandle(), nullptr) << "a new opening asks again";
}

// The section comes from the driver, but command 158 then fails, and UM among the opening flags
// lets GetHandle open the path itself. That handle's file has 38 bytes, yet GetSize stays at 10.
TEST_F(ImageDriverTest, GetHandleFallsBackToUserModeAndKeepsTheSizeOfTheOpening) {
  ASSERT_EQ(props_->SetUInt64("file.size", 10), 0u);
  ASSERT_EQ(image_->Open(KM | UM | KeepOpen), 0u);
  driver_->handle = Answer::kFails;
  HANDLE handle = image_->GetHandle();
  ASSERT_NE(handle, nullptr) << "opened in user mode";
  EXPECT_EQ(LoggedStartingWith("Image::GetHandle OpenFileUM scanid(72623859790382856) m_pFile(").size(), 1u);
  EXPECT_EQ(image_->GetSize(), 10u) << "the size is not read again from the new handle";
  image_->Close();
  // After an opening with KeepOpen the test closes twice before it expects no handle to be held.
  image_->Close();
  EXPECT_EQ(HandlesHeld(), 0u);
}

// The scan id is set, but without KM among the flags neither Open nor GetHandle turns to the
// driver.
TEST_F(ImageDriverTest, AfterAUserModeOpenGetHandleAsksNothing) {
  ASSERT_EQ(image_->Open(UM), 0u);
  HANDLE handle = image_->GetHandle();
  EXPECT_NE(handle, nullptr);
  EXPECT_TRUE(driver_->requests.empty());
  image_->Close();
}

TEST_F(ImageDriverTest, AnImageWithoutScanIdAsksTheDriverNothing) {
  // Without the id there is nothing to name the file to the driver by, so KM has no effect and the
  // opening succeeds through UM.
  props_->Remove("scan_id");
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  image_->Close();
  EXPECT_TRUE(driver_->requests.empty());
  ASSERT_EQ(image_->Open(KM | UM), 0u);
  props_->Remove("file.ntpath");
  props_->Remove("file.path");
  // Requires no more than that two calls agree once both path properties are gone, whether the
  // result is a handle or null.
  EXPECT_EQ(image_->GetHandle(), image_->GetHandle());
  image_->Close();
}

}  // namespace
}  // namespace ImageTests
