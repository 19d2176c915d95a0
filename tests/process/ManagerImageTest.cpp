// A process record holds its image open no longer than itself: the last reference to the
// record closes the image's file, after the process has left the table if need be.
#include <gtest/gtest.h>

#include "process/Manager.h"
#include "sdk/ObjectManager.h"
#include "tests/process/ImageFixture.h"

namespace ImageTests {
namespace {

using Relation = Z::Process::Manager::Relation;

// SetUp starts the table and gives the object the puid and pid by which the tests find it, but
// adds no process. Each test decides when the image is opened and when AddProcess is called.
class ManagerImageTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    manager_ = Z::Process::Manager::Make(nullptr);
    ASSERT_NE(manager_, nullptr);
    ASSERT_EQ(manager_->Start(), 0u);
    Describe("\\Device\\HarddiskVolume3\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe");
    ASSERT_EQ(props_->SetString("puid", "0A0B"), 0u);
    ASSERT_EQ(props_->SetUInt32("pid", 10), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(manager_->Stop(), 0u);
    EXPECT_EQ(manager_->Release(), 0u);
    ImageFixture::TearDown();
  }

  Z::Process::Manager* manager_ = nullptr;
};

TEST_F(ManagerImageTest, TheLastReferenceToTheRecordClosesTheImage) {
  ASSERT_EQ(image_->Open(Z::Image::OpenFlags::UM), 0u);
  ASSERT_EQ(manager_->AddProcess(object_, true, 100), 0u);

  Z::Process::IReader* reader = manager_->GetReader(10, Relation::kSelf);
  ASSERT_NE(reader, nullptr);
  // The record leaves the table at once, but the reader still refers to it, so the image stays
  // open until the reader is released.
  ASSERT_EQ(manager_->RemoveProcess("0A0B"), 0u);
  EXPECT_FALSE(reader->IsActive());
  EXPECT_TRUE(image_->IsOpen()) << "the held record keeps its image as it was";
  EXPECT_EQ(reader->GetObject(), object_);
  reader->Release();
  EXPECT_FALSE(image_->IsOpen());
  EXPECT_EQ(HandlesHeld(), 0u);
}

TEST_F(ManagerImageTest, StoppingTheTableClosesEveryImage) {
  ASSERT_EQ(image_->Open(Z::Image::OpenFlags::UM), 0u);
  ASSERT_EQ(manager_->AddProcess(object_, true, 100), 0u);
  // With no reader held, the table has the last reference to the record, and stopping gives it up.
  // TearDown stops the table once more, which must answer 0 too.
  ASSERT_EQ(manager_->Stop(), 0u);
  EXPECT_FALSE(image_->IsOpen());
}

TEST_F(ManagerImageTest, ARefusedProcessHasItsImageClosed) {
  ASSERT_EQ(manager_->AddProcess(object_, true, 100), 0u);
  // Opened only after the first record is in the table. Dropping the refused second record then
  // closes the image, although the first record refers to the same object.
  ASSERT_EQ(image_->Open(Z::Image::OpenFlags::UM), 0u);
  EXPECT_EQ(manager_->AddProcess(object_, true, 100), 33u);
  EXPECT_FALSE(image_->IsOpen()) << "the refused record was dropped, closing the object's image";
}

}  // namespace
}  // namespace ImageTests
