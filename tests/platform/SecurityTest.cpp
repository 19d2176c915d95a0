#include "platform/Security.h"

#include <gtest/gtest.h>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/ProcessToken.h"

namespace {

using namespace Platform;

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { Emu::ProcessToken::Instance().Reset(); }
  void TearDown() override {
    CallFaults::Reset();
    Emu::ProcessToken::Instance().Reset();
  }
  static TOKEN_PRIVILEGES One(LUID luid, bool enable) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = enable ? uint32_t{kSePrivilegeEnabled} : 0u;
    return privileges;
  }
};

TEST_F(SecurityTest, EnablesAPrivilegeTheProcessHolds) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenAdjustPrivileges | kTokenQuery, &token));
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"seloaddriverprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 10u);
  const TOKEN_PRIVILEGES enable = One(luid, true);
  SetLastError(99);
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &enable, sizeof enable, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_TRUE(Emu::ProcessToken::Instance().IsEnabled(10));
  const TOKEN_PRIVILEGES disable = One(luid, false);
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &disable, sizeof disable, nullptr, nullptr));
  EXPECT_FALSE(Emu::ProcessToken::Instance().IsEnabled(10));
  EXPECT_TRUE(CloseHandle(token));
}

// A privilege the process does not hold is not assigned: the call succeeds and says so.
TEST_F(SecurityTest, PrivilegeNotHeldIsNotAssigned) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenAdjustPrivileges, &token));
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeTcbPrivilege", &luid));
  const TOKEN_PRIVILEGES enable = One(luid, true);
  EXPECT_TRUE(AdjustTokenPrivileges(token, false, &enable, sizeof enable, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), kErrorNotAllAssigned);
  EXPECT_FALSE(Emu::ProcessToken::Instance().IsEnabled(luid.LowPart));
  CloseHandle(token);
}

TEST_F(SecurityTest, RefusalsCarryTheirErrors) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(uintptr_t{0x40}), kTokenQuery, &token));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), kErrorNoSuchPrivilege);
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenQuery, &token));
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &luid));
  const TOKEN_PRIVILEGES enable = One(luid, true);
  EXPECT_FALSE(AdjustTokenPrivileges(token, false, &enable, sizeof enable, nullptr, nullptr))
      << "opened without the right to adjust";
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CloseHandle(token);
  EXPECT_FALSE(AdjustTokenPrivileges(token, false, &enable, sizeof enable, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  CallFaults::Fail("OpenProcessToken", 1450);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), kTokenQuery, &token));
  EXPECT_EQ(GetLastError(), 1450u);
}

}  // namespace
