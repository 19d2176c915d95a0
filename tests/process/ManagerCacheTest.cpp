// The process manager's property road through the real property cache: what SaveProps hands
// the cache comes back with LoadProps for the same file, and a file the cache does not know is
// reported as not cached.
#include <gtest/gtest.h>

#include "process/Manager.h"
#include "tests/sdk/LogCapture.h"
#include "tests/storage/PropsCacheFixture.h"

namespace ZTest {
namespace {

class ManagerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Start(), 0u);
    manager_ = Z::Process::Manager::Make(nullptr);
    host_.Manager().AddObject(manager_);
    ASSERT_EQ(manager_->Start(), 0u);
    ASSERT_EQ(manager_->PostStart(), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(manager_->Stop(), 0u);
    manager_->Release();
  }

  bool Logged(const std::string& message) const {
    for (const std::string& m : log_.Messages()) {
      if (m == message) return true;
    }
    return false;
  }

  LogCapture log_;
  CacheHost host_;
  Z::Process::Manager* manager_ = nullptr;
};

TEST_F(ManagerCacheTest, WhatIsSavedComesBackForTheSameFile) {
  FileProps saved(7, "K:\\Windows\\notepad.exe", 0x1000);
  saved.Flagged("version.product_name", "Notepad");
  ASSERT_EQ(manager_->SaveProps(saved.Object()), 0u);
  host_.Flush();

  FileProps again(7, "K:\\Windows\\notepad.exe", 0x1000);
  ASSERT_EQ(manager_->LoadProps(again.Object(), nullptr), 0u);
  EXPECT_EQ(again.Text("version.product_name"), "Notepad");
  EXPECT_FALSE(Logged("K:\\Windows\\notepad.exe : NOT CACHED"));

  FileProps other(8, "K:\\Windows\\write.exe", 0x1000);
  ASSERT_EQ(manager_->LoadProps(other.Object(), nullptr), 0u);
  EXPECT_EQ(other.Text("version.product_name"), "<none>");
  EXPECT_TRUE(Logged("K:\\Windows\\write.exe : NOT CACHED"));
}

}  // namespace
}  // namespace ZTest
