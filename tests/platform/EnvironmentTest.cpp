// The system environment: the fixed variables under the registry's Environment key, the block,
// and one-pass expansion in both widths with the Windows sizes and errors.
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "tests/storage/StoreFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// Every test works on a temporary registry of its own, so variables written with Set do not reach
// the next test.
class EnvironmentTest : public ::testing::Test {
 protected:
  // Injected faults are kept outside the fixture, so they are cleared here even when a test stops
  // early at a failed assertion.
  ~EnvironmentTest() override { CallFaults::Reset(); }

  // The registry takes the size in bytes with the terminating zero included: D:\Temp has 7
  // characters and is stored as 16 bytes.
  static void Set(const char16_t* name, const std::u16string& value, uint32_t type = kRegSz) {
    ASSERT_EQ(RegSetKeyValueW(kHKeyLocalMachine, kSystemEnvironmentKey, name, type, value.c_str(),
                              static_cast<uint32_t>((value.size() + 1) * 2)),
              0u);
  }
  // A refused call comes back as the text <failed>, so it can be compared like any other result.
  // The size is in characters and has to leave room for the terminator.
  static std::u16string Expand(const std::u16string& text, uint32_t size = 1000) {
    std::vector<char16_t> out(size + 1, u'#');
    if (!ExpandEnvironmentStringsForUserW(nullptr, text.c_str(), out.data(), size)) return u"<failed>";
    return out.data();
  }
  // Walks the block as a run of zero-terminated strings that ends at an empty one. Each step is
  // the entry's length plus 1, so after the 6 characters of "Count=" the next entry starts 7
  // further on. The entries are copied, as the block is destroyed before they are returned.
  static std::vector<std::u16string> Block() {
    void* block = nullptr;
    EXPECT_TRUE(CreateEnvironmentBlock(&block, nullptr, false));
    std::vector<std::u16string> entries;
    for (const char16_t* at = static_cast<const char16_t*>(block); *at != 0; at += entries.back().size() + 1) {
      entries.emplace_back(at);
    }
    EXPECT_TRUE(DestroyEnvironmentBlock(block));
    return entries;
  }

 private:
  ZTest::TempRegistry registry_;
};

TEST_F(EnvironmentTest, TheBlockHoldsTheFixedVariablesAndTheRegistrysInNameOrder) {
  ZSDK_SKIP_ON_WINDOWS("the system's variables are the installation's own there");
  Set(u"Zone", u"%SystemRoot%\\z", kRegExpandSz);
  Set(u"TEMP", u"D:\\Temp");  // replaces the fixed one, whatever the case
  Set(u"Count", u"", kRegSz);
  // A value that is not a string does not become a variable, so Number is absent from the expected
  // list.
  ASSERT_EQ(RegSetKeyValueW(kHKeyLocalMachine, kSystemEnvironmentKey, u"Number", kRegDword, "\1\0\0\0", 4), 0u);
  // The order ignores case: windir comes before Zone, while a plain comparison of character codes
  // would put the capital Z first. TMP keeps its fixed value although TEMP was replaced.
  const std::vector<std::u16string> expected = {
      u"ComSpec=C:\\Windows\\system32\\cmd.exe",
      u"Count=",
      u"Path=C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem",
      u"ProgramData=C:\\ProgramData",
      u"ProgramFiles=C:\\Program Files",
      u"SystemDrive=C:",
      u"SystemRoot=C:\\Windows",
      u"TEMP=D:\\Temp",
      u"TMP=C:\\Windows\\TEMP",
      u"windir=C:\\Windows",
      u"Zone=%SystemRoot%\\z",  // kept as stored
  };
  EXPECT_EQ(Block(), expected);
}

// %SystemRoot% is the installation's folder: C:\Windows on the emulated system (the block test
// holds that), the prefix's own under Wine.
TEST_F(EnvironmentTest, ExpansionIsOnePassWithoutCaseAndLeavesUnknownNamesAsWritten) {
  // The expected texts are built from this result. A percent sign left in it would mean that
  // nothing was expanded, and the comparisons below would then prove little, hence the assertion.
  const std::u16string root = Expand(u"%SystemRoot%");
  ASSERT_EQ(root.find(u'%'), std::u16string::npos);
  ASSERT_EQ(Expand(u"%SystemDrive%"), u"C:");
  const struct {
    std::u16string text;
    std::u16string expanded;
  } cases[] = {
      {u"%SystemRoot%\\System32", root + u"\\System32"},
      {u"%systemroot%|%WINDIR%", root + u"|" + root},
      {u"%Unknown%\\x", u"%Unknown%\\x"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.text), c.expanded) << TestSupport::Narrow(c.text);
  ZSDK_SKIP_ON_WINDOWS("the system's variables are the installation's own, and Wine resumes after an "
                       "unknown name's closing sign");
  // The unknown name is copied as %Unknown without its closing sign; that sign then opens
  // %SystemDrive%, which becomes C:.
  EXPECT_EQ(Expand(u"%Unknown%SystemDrive%"), u"%UnknownC:");  // the closing sign opens the next name
  Set(u"Inner", u"%SystemRoot%");
  EXPECT_EQ(Expand(u"%Inner%\\x"), u"%SystemRoot%\\x");  // a value is not expanded again
}

TEST_F(EnvironmentTest, ADestinationThatIsTooSmallFailsWithInsufficientBuffer) {
  // The size has to cover the terminator: where the root is C:\Windows the result has 12
  // characters, so 13 is enough and 12 is refused.
  const std::u16string expanded = Expand(u"%SystemRoot%") + u"\\x";
  EXPECT_EQ(Expand(u"%SystemRoot%\\x", static_cast<uint32_t>(expanded.size() + 1)), expanded);
  // A null destination is refused even with a size that would be sufficient.
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(nullptr, u"%SystemRoot%\\x", nullptr, 100));
  std::vector<char16_t> small(expanded.size());
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(nullptr, u"%SystemRoot%\\x", small.data(),
                                                static_cast<uint32_t>(small.size())));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  // The result C:\ab takes 5 bytes and a terminator, one more than fits.
  char narrow[5];
  EXPECT_FALSE(ExpandEnvironmentStringsForUserA(nullptr, "%SystemDrive%\\ab", narrow, sizeof narrow));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
}

TEST_F(EnvironmentTest, TheNarrowFormTakesUtf8Bytes) {
  char out[64];
  // Bytes that are no UTF-8 pass as they are.
  ASSERT_TRUE(ExpandEnvironmentStringsForUserA(nullptr, "%SystemDrive%/\xff%x", out, sizeof out));
  EXPECT_STREQ(out, "C:/\xff%x");
  ZSDK_SKIP_ON_WINDOWS("the system's variables are the installation's own, and Wine resumes after an "
                       "unknown name's closing sign");
  ASSERT_TRUE(ExpandEnvironmentStringsForUserA(nullptr, "%\xff%SystemDrive%", out, sizeof out));
  // The literal is split because a hex escape takes in every hex digit that follows, and C is one.
  // The same holds for the b of "ber" below.
  EXPECT_STREQ(out, "%\xff" "C:");
  // Stored with a small accented letter and looked up below with the capital one, given as its two
  // UTF-8 bytes; the value comes back as UTF-8 too.
  Set(u"Caf\u00e9", u"\u00fcber");
  // Names fold as Windows folds them, beyond ASCII too.
  ASSERT_TRUE(ExpandEnvironmentStringsForUserA(nullptr, "%CAF\xc3\x89%/%SystemDrive%/\xff%x", out, sizeof out));
  EXPECT_STREQ(out, "\xc3\xbc" "ber/C:/\xff%x");
}

TEST_F(EnvironmentTest, OnlyTheSystemFormIsOfferedAndFaultsCanBeInjected) {
  // Starts out non-null, so the null found after the injected failure shows that the pointer was
  // cleared.
  void* block = &block;
  // Its address serves as a non-null token, which is enough for the calls to refuse.
  int token = 0;
  EXPECT_FALSE(CreateEnvironmentBlock(&block, &token, false));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(CreateEnvironmentBlock(&block, nullptr, true));
  EXPECT_FALSE(DestroyEnvironmentBlock(nullptr));
  char16_t out[8];
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(&token, u"x", out, 8));
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(nullptr, nullptr, out, 8));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  CallFaults::Fail("CreateEnvironmentBlock", kErrorAccessDenied);
  EXPECT_FALSE(CreateEnvironmentBlock(&block, nullptr, false));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CallFaults::Fail("ExpandEnvironmentStringsForUserW", kErrorNotEnoughMemory);
  EXPECT_FALSE(ExpandEnvironmentStringsForUserW(nullptr, u"x", out, 8));
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
}

}  // namespace
}  // namespace Platform
