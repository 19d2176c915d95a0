#include "process/CustomData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/ICustomData.h"
#include "sdk/QueryInterface.h"

namespace {

using Z::Process::ICustomData;

// Every clean-up call, as "name=data", in the order made.
std::vector<std::string> gCleaned;

uint32_t Record(const char* name, uint64_t data) {
  gCleaned.push_back(std::string(name) + "=" + std::to_string(data));
  return 7;  // ignored
}

class CustomDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCleaned.clear();
    object_ = Z::Process::CustomData::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    data_ = Z::QueryInterface<ICustomData>(object_);
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    if (object_ != nullptr) End();
  }
  // Ends the object, which cleans up whatever it still holds.
  void End() {
    data_->Release();
    EXPECT_EQ(object_->Release(), 0u);
    object_ = nullptr;
  }

  Z::IObject* object_ = nullptr;
  ICustomData* data_ = nullptr;
};

TEST_F(CustomDataTest, ANameIsStoredOncePerOwner) {
  EXPECT_STREQ(object_->GetClassId(), "Z.Process.CustomData");
  EXPECT_EQ(data_->Set("plugin", "item", 11, &Record), 0u);
  EXPECT_EQ(data_->Set("plugin", "item", 22, &Record), 33u);
  EXPECT_EQ(data_->Get("plugin", "item"), 11u);
  EXPECT_TRUE(gCleaned.empty()) << "the refused item's clean-up is not called";
  EXPECT_EQ(data_->Set("other", "item", 22, nullptr), 0u) << "names are per owner";
  EXPECT_EQ(data_->Get("other", "item"), 22u);
  EXPECT_EQ(data_->Get("plugin", "missing"), 0u);
  EXPECT_EQ(data_->Get("nobody", "item"), 0u);
  EXPECT_EQ(data_->Set("plugin", "zero", 0, nullptr), 0u);
  EXPECT_EQ(data_->Get("plugin", "zero"), 0u) << "stored 0 reads as missing";
}

TEST_F(CustomDataTest, RemovalsReportWhatWasThere) {
  ASSERT_EQ(data_->Set("p", "a", 1, &Record), 0u);
  ASSERT_EQ(data_->Set("p", "b", 2, &Record), 0u);
  EXPECT_EQ(data_->Remove("p", "b", true), 0u);
  EXPECT_EQ(gCleaned, std::vector<std::string>{"b=2"});
  EXPECT_EQ(data_->Remove("p", "b", true), 3u) << "gone";
  EXPECT_EQ(data_->Remove("p", "a", false), 0u) << "the owner's last item, without clean-up";
  EXPECT_EQ(data_->RemoveOwner("p", true), 0u) << "the owner stayed, empty";
  EXPECT_EQ(data_->RemoveOwner("p", true), 3u);
  EXPECT_EQ(data_->Remove("p", "a", true), 3u) << "item of a missing owner";
  EXPECT_EQ(gCleaned, std::vector<std::string>{"b=2"}) << "nothing else was cleaned up";

  ASSERT_EQ(data_->Set("q", "x", 1, nullptr), 0u);
  EXPECT_EQ(data_->Remove("q", "x", true), 0u) << "no clean-up function: removed silently";
  EXPECT_EQ(data_->RemoveOwner("never", false), 3u);
  EXPECT_EQ(data_->Set(nullptr, "x", 1, nullptr), 16u);
  EXPECT_EQ(data_->Remove("q", nullptr, true), 16u);
  EXPECT_EQ(data_->RemoveOwner(nullptr, true), 16u);
}

TEST_F(CustomDataTest, OwnerRemovalCleansUpInByteOrderOfNames) {
  ASSERT_EQ(data_->Set("a", "b", 1, &Record), 0u);
  ASSERT_EQ(data_->Set("a", "ab", 2, &Record), 0u);
  ASSERT_EQ(data_->Set("a", "B", 3, &Record), 0u);
  ASSERT_EQ(data_->Set("a", "none", 4, nullptr), 0u);
  ASSERT_EQ(data_->Set("A", "b", 5, &Record), 0u);
  EXPECT_EQ(data_->RemoveOwner("a", true), 0u);
  EXPECT_EQ(gCleaned, (std::vector<std::string>{"B=3", "ab=2", "b=1"}));
  EXPECT_EQ(data_->Get("A", "b"), 5u) << "owner keys are case-sensitive";
  EXPECT_EQ(data_->RemoveOwner("A", false), 0u);
  EXPECT_EQ(gCleaned.size(), 3u) << "removed without clean-up";
}

TEST_F(CustomDataTest, TheEndCleansUpWhatIsLeftOnceInOrder) {
  ASSERT_EQ(data_->Set("zeta", "x", 1, &Record), 0u);
  ASSERT_EQ(data_->Set("alpha", "y", 2, &Record), 0u);
  ASSERT_EQ(data_->Set("alpha", "x", 3, &Record), 0u);
  ASSERT_EQ(data_->Set("alpha", "gone", 4, &Record), 0u);
  ASSERT_EQ(data_->Remove("alpha", "gone", false), 0u);
  ASSERT_EQ(data_->Set("zeta", "cleaned", 5, &Record), 0u);
  ASSERT_EQ(data_->Remove("zeta", "cleaned", true), 0u);
  gCleaned.clear();
  End();
  EXPECT_EQ(gCleaned, (std::vector<std::string>{"x=3", "y=2", "x=1"}));
}

// A clean-up that uses the object again is free to: it runs after its item has left.
ICustomData* gReentered = nullptr;
uint32_t ReAdd(const char* name, uint64_t data) {
  gCleaned.push_back(name);
  if (data == 1) gReentered->Set("p", name, 2, &ReAdd);
  return 0;
}

TEST_F(CustomDataTest, ACleanUpMayCallBackIn) {
  gReentered = data_;
  ASSERT_EQ(data_->Set("p", "item", 1, &ReAdd), 0u);
  EXPECT_EQ(data_->Remove("p", "item", true), 0u);
  EXPECT_EQ(data_->Get("p", "item"), 2u);
  EXPECT_EQ(data_->RemoveOwner("p", true), 0u);
  EXPECT_EQ(gCleaned, (std::vector<std::string>{"item", "item"}));
}

}  // namespace
