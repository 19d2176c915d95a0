// A binary SID becomes its standard text, on both backends alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Security.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// One SID and what its conversion must give. The last member marks authorities that do not fit in
// 32 bits, which the test skips on Windows.
struct SidCase {
  const char* what;
  std::vector<uint8_t> sid;
  const char* text;  // null: refused with `error`
  uint32_t error;
  bool wideAuthority = false;
};

// Fifteen sub-authorities of 4294967295 under a 48-bit authority, and its text with the
// authority as given.
std::vector<uint8_t> LargestSid(uint64_t authority) {
  // Byte 0 is the revision and byte 1 the number of sub-authorities. The authority follows in six
  // bytes, highest first, so 5 becomes 0, 0, 0, 0, 0, 5. The rest is filled with 0xFF up to 68
  // bytes.
  std::vector<uint8_t> sid = {1, 15};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(authority >> shift));
  sid.resize(8 + 4 * 15, 0xFF);
  return sid;
}
const char* Largest(const char* authority) {
  // The cases keep bare pointers into these strings. The deque is static and does not move its
  // elements when it grows, so the pointers hold for as long as the tests run.
  static std::deque<std::string> texts;  // keeps every text where it is
  std::string text = std::string("S-1-") + authority;
  for (int i = 0; i < 15; ++i) text += "-4294967295";
  texts.push_back(text);
  return texts.back().c_str();
}

class SidTextTest : public ::testing::TestWithParam<SidCase> {
 protected:
  void TearDown() override { CallFaults::Reset(); }
};

TEST_P(SidTextTest, ConvertsOrRefuses) {
  const SidCase& c = GetParam();
  if (c.wideAuthority) ZSDK_SKIP_ON_WINDOWS("Wine refuses identifier authorities of 2^32 and above");
  char* text = nullptr;
  const bool ok = ConvertSidToStringSidA(c.sid.data(), &text);
  if (c.text == nullptr) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    return;
  }
  ASSERT_TRUE(ok) << GetLastError();
  EXPECT_EQ(std::string(text), c.text);
  // The text is allocated by the conversion and belongs to the caller. LocalFree answers null when
  // it has released it.
  EXPECT_EQ(LocalFree(text), nullptr);
}

// Sub-authorities are stored lowest byte first, unlike the authority: 0xE9, 3, 0, 0 is 0x3E9, or
// 1001. An authority below 2^32 is written in decimal and a larger one as twelve hex digits, so 0,
// 1, 0, 0, 0, 2 becomes 0x000100000002.
INSTANTIATE_TEST_SUITE_P(
    Sids, SidTextTest,
    ::testing::Values(
        SidCase{"LocalSystem", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, "S-1-5-18", 0},
        SidCase{"NoSubAuthority", {1, 0, 0, 0, 0, 0, 0, 1}, "S-1-1", 0},
        SidCase{"DomainUser",
                {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7, 0, 0, 0, 0x2A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE9, 3, 0, 0},
                "S-1-5-21-7-42-4294967295-1001", 0},
        SidCase{"WideAuthorityInHex", {1, 1, 0, 1, 0, 0, 0, 2, 3, 0, 0, 0}, "S-1-0x000100000002-3", 0, true},
        SidCase{"FifteenLargestParts", LargestSid(5), Largest("5"), 0},
        SidCase{"LongestText", LargestSid(0xFFFFFFFFFFFF), Largest("0xFFFFFFFFFFFF"), 0, true},
        SidCase{"RevisionTwo", {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, nullptr, 1337}),
    [](const ::testing::TestParamInfo<SidCase>& info) { return std::string(info.param.what); });

TEST(SidText, ClaimsPastFifteenAreRefusedWhateverFollows) {
  // The buffer really has room for sixteen sub-authorities, 72 bytes, so it is the count alone
  // that gets the SID refused.
  std::vector<uint8_t> sid(8 + 4 * 16, 0);
  sid[0] = 1;
  sid[1] = 16;
  char* text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidA(sid.data(), &text));
  EXPECT_EQ(GetLastError(), 1337u);
}

TEST(SidText, NoSidOrNoOutPlaceIsAParameterError) {
  const uint8_t sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  char* text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidA(nullptr, &text));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_FALSE(ConvertSidToStringSidA(sid, nullptr));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(SidText, AnInjectedFailureReachesTheCaller) {
  const uint8_t sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The SID is a good one, so error 8 can only come from the injected fault. The same input
  // converts after the reset.
  CallFaults::Fail("ConvertSidToStringSidA", 8);
  char* text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidA(sid, &text));
  EXPECT_EQ(GetLastError(), 8u);
  CallFaults::Reset();
  ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
  LocalFree(text);
}

}  // namespace
}  // namespace Platform
