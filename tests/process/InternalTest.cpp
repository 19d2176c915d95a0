/*
 * Checks an object that stores one number and two UTF-16 texts behind the IInternal interface. The
 * fixture creates the object anew for each test, asks it for the interface and, at the end, gives
 * back both references. The tests go from the empty start state, through storing and reading back,
 * to replacing texts with others of different lengths.
 */
#include "process/Internal.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/QueryInterface.h"

namespace {

using Z::Process::IInternal;

class InternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    object_ = Z::Process::Internal::Create(nullptr);
    ASSERT_NE(object_, nullptr);
    internal_ = Z::QueryInterface<IInternal>(object_);
    ASSERT_NE(internal_, nullptr);
  }
  void TearDown() override {
    internal_->Release();
    // The interface reference goes back first, so this is the last one and must answer 0. A
    // reference leaked by a test or by the object would show here.
    EXPECT_EQ(object_->Release(), 0u);
  }

  Z::IObject* object_ = nullptr;
  IInternal* internal_ = nullptr;
};

TEST_F(InternalTest, StartsWithKeyZeroAndEmptyTexts) {
  EXPECT_STREQ(object_->GetClassId(), "Z.Process.Internal");
  EXPECT_EQ(internal_->GetValue(), 0u);
  ASSERT_NE(internal_->GetFirstString(), nullptr);
  ASSERT_NE(internal_->GetSecondString(), nullptr);
  EXPECT_EQ(internal_->GetFirstString()[0], u'\0');
  EXPECT_EQ(internal_->GetSecondString()[0], u'\0');
}

TEST_F(InternalTest, KeepsTheKeyAndBothPathsApart) {
  EXPECT_EQ(internal_->SetValue(0xC0FFEE), 0u);
  internal_->SetFirstString(u"C:\\Windows\\notepad.exe");
  internal_->SetSecondString(u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(internal_->GetValue(), 0xC0FFEEu);
  EXPECT_EQ(std::u16string(internal_->GetFirstString()), u"C:\\Windows\\notepad.exe");
  EXPECT_EQ(std::u16string(internal_->GetSecondString()), u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(internal_->SetValue(0), 0u);
  EXPECT_EQ(internal_->GetValue(), 0u);
}

TEST_F(InternalTest, AShorterTextReplacesALongerOneExactly) {
  internal_->SetFirstString(u"C:\\a\\very\\long\\path\\to\\an\\image.exe");
  internal_->SetFirstString(u"C:\\b.exe");
  EXPECT_EQ(std::u16string(internal_->GetFirstString()), u"C:\\b.exe");
  // Texts kept in the object and texts too long for it, one after the other.
  for (const size_t length : {400, 3, 129, 128, 0, 129, 5}) {
    // Neighbouring texts differ in letter as well as in length: 400 gives 'k', since 400 % 26 is
    // 10, and 3 gives 'd'. Characters left over from the previous text would therefore not match.
    const std::u16string text(length, static_cast<char16_t>(u'a' + length % 26));
    internal_->SetFirstString(text.c_str());
    EXPECT_EQ(std::u16string(internal_->GetFirstString()), text) << length;
  }
  internal_->SetFirstString(u"");
  ASSERT_NE(internal_->GetFirstString(), nullptr);
  EXPECT_EQ(internal_->GetFirstString()[0], u'\0');
  internal_->SetSecondString(nullptr);
  EXPECT_EQ(internal_->GetSecondString()[0], u'\0') << "a null text counts as empty";
}

}  // namespace
