/*
 * Checks the emulated token, impersonation and process-time calls, mostly by comparing what a
 * Windows-style call returns with the state the emulation keeps. That state (the process token,
 * the process table, the volumes and the injected faults) belongs to the whole process, so the two
 * fixtures set it up and clear it around their tests. The usual path is to open a process, open
 * its token, and then adjust the token or impersonate its user. CallFaults makes a named call fail
 * with a chosen error, for failures that the emulation would not produce by itself.
 */
#include "platform/Security.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/CallFaults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/emu/BootTime.h"
#include "platform/emu/ProcessToken.h"
#include "platform/emu/Processes.h"
#include "platform/emu/Volumes.h"
#include "tests/support/TempFolder.h"

namespace Platform {
namespace {

// Starts and leaves each test with the token in its initial state, since a privilege enabled in
// one test would otherwise still be enabled in the next.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { Emu::ProcessToken::Instance().Reset(); }
  void TearDown() override {
    CallFaults::Reset();
    Emu::ProcessToken::Instance().Reset();
  }
  // Builds a request for a single privilege, the number for which sizeof TOKEN_PRIVILEGES is the
  // right length. Attributes of 0 ask for the privilege to be disabled.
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
  // The name is given in lower case on purpose: privilege names are matched without case. The
  // LowPart returned is also the number by which the emulated token is asked.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"seloaddriverprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 10u);
  const TOKEN_PRIVILEGES enable = One(luid, true);
  // A leftover error that the call must overwrite. AdjustTokenPrivileges returns true even if it
  // assigned nothing, so a caller learns the outcome from GetLastError, and a full success has to
  // set it to 0.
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
  // This value was not returned by any open call, so it has to be refused as a handle before any
  // rights are looked at.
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
  // The same handle after it was closed. The error changes from access denied to invalid handle,
  // since the handle is checked before its rights.
  EXPECT_FALSE(AdjustTokenPrivileges(token, false, &enable, sizeof enable, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  CallFaults::Fail("OpenProcessToken", 1450);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), kTokenQuery, &token));
  EXPECT_EQ(GetLastError(), 1450u);
}


using Emu::Processes;

constexpr char16_t kAlice[] = u"S-1-5-21-1-2-3-1001";

// Adds one foreign process, 700, that runs as another user than the test process.
class ImpersonationTest : public ::testing::Test {
 protected:
  void SetUp() override { Processes::Instance().Add(700, kAlice); }
  void TearDown() override {
    // Faults are cleared first, so that one still pending cannot reach the calls below.
    CallFaults::Reset();
    // The tests share one thread, and a user left impersonated on it would carry over into the
    // next test.
    RevertToSelf();
    Processes::Instance().Clear();
    Emu::Volumes::Instance().Clear();
  }
};

TEST_F(ImpersonationTest, ImpersonationActsOnTheCallingThreadUntilReverted) {
  HANDLE process = OpenProcess(kProcessQueryInformation, false, 700);
  ASSERT_NE(process, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, kTokenAllAccess, &token));
  EXPECT_EQ(Emu::EffectiveUser(), Emu::kProcessUser);

  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Emu::EffectiveUser(), kAlice);
  std::u16string other;
  // join comes before the read of other, so the new thread has written it by then.
  std::thread([&] { other = Emu::EffectiveUser(); }).join();
  EXPECT_EQ(other, Emu::kProcessUser) << "another thread keeps its own user";

  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(Emu::ImpersonatedUser(), u"");
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_TRUE(CloseHandle(process));
}

TEST_F(ImpersonationTest, FailuresCarryTheirWindowsErrors) {
  // Only 700 was added, so 701 belongs to no process.
  EXPECT_EQ(OpenProcess(kProcessQueryInformation, false, 701), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << "unknown pid";

  // Opened before the process ends. Afterwards the pid can no longer be opened, but this handle
  // still leads to the token.
  HANDLE process = OpenProcess(kProcessQueryInformation, false, 700);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(Processes::Instance().Exit(700));
  EXPECT_EQ(OpenProcess(kProcessQueryInformation, false, 700), nullptr) << "ended";
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(process, kTokenAllAccess, &token)) << "an open handle outlives the process";
  CloseHandle(token);

  // Set to null so that the check below shows the failed call wrote nothing here.
  token = nullptr;
  CallFaults::Fail("OpenProcessToken", kErrorAccessDenied);
  EXPECT_FALSE(OpenProcessToken(process, kTokenAllAccess, &token));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(token, nullptr);

  // An injected fault is used up by one call, so the same call succeeds now without a reset.
  ASSERT_TRUE(OpenProcessToken(process, kTokenAllAccess, &token));
  CallFaults::Fail("ImpersonateLoggedOnUser", 1346);
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), 1346u);
  EXPECT_EQ(Emu::ImpersonatedUser(), u"");
  // This token belongs to process 700. Full access to the handle does not help, because only the
  // token of the test process itself can be adjusted.
  EXPECT_FALSE(AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr)) << "not the kit's own token";
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);

  EXPECT_FALSE(ImpersonateLoggedOnUser(process)) << "a process handle is no token";
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // A token is no process either. It is also the place for the result and must stay unchanged,
  // since it is closed right after.
  EXPECT_FALSE(OpenProcessToken(token, kTokenAllAccess, &token));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  CloseHandle(token);
  CloseHandle(process);
}

// The own process can be opened by its pid although it was never added to the process table, and
// impersonating its own token leaves the effective user as it was.
TEST_F(ImpersonationTest, TheKitsOwnProcessRunsAsSystem) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), kTokenQuery | kTokenAdjustPrivileges, &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Emu::EffectiveUser(), Emu::kProcessUser);
  HANDLE self = OpenProcess(kProcessQueryInformation, false, GetCurrentProcessId());
  EXPECT_NE(self, nullptr);
  CloseHandle(self);
  CloseHandle(token);
}

TEST_F(ImpersonationTest, AVolumeWithAnAllowedUserOpensOnlyForThatUser) {
  TestSupport::TempFolder share;
  share.Write("tools/a.exe", "MZ");
  // Maps drive Z: to the temporary folder and names the one user who may open files there.
  Emu::VolumeConfig config;
  config.deviceName = u"\\Device\\HarddiskVolume9";
  config.driveLetter = u'Z';
  config.driveType = Emu::kDriveRemote;
  config.hostFolder = share.Path().string();
  config.allowedUser = kAlice;
  ASSERT_EQ(Emu::Volumes::Instance().Add(config), 0u);

  // The file exists, but this thread still acts as the process user, so the open is denied.
  // CreateFileW reports failure with kInvalidHandleValue and not with null.
  EXPECT_EQ(CreateFileW(u"Z:\\tools\\a.exe", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0, nullptr),
            kInvalidHandleValue);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);

  HANDLE process = OpenProcess(kProcessQueryInformation, false, 700);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, kTokenAllAccess, &token));
  // Has to come before the open, because the volume compares the user the thread has at that
  // moment. TearDown reverts it.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  HANDLE file = CreateFileW(u"Z:\\tools\\a.exe", kGenericRead, kFileShareRead, nullptr, kOpenExisting, 0, nullptr);
  EXPECT_NE(file, kInvalidHandleValue);
  CloseHandle(file);
  CloseHandle(token);
  CloseHandle(process);
}

struct Times {
  FILETIME creation{}, exit{}, kernel{}, user{};
};

// Passes all four places, since GetProcessTimes refuses a null one.
bool Read(HANDLE process, Times& times) {
  return GetProcessTimes(process, &times.creation, &times.exit, &times.kernel, &times.user);
}

// The System process was created when the machine booted, whatever the process table holds;
// the kit's own process later.
TEST_F(SecurityTest, TheSystemProcessWasCreatedAtBoot) {
  // With the table emptied, the System process cannot come from an entry that some test added.
  Emu::Processes::Instance().Clear();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  HANDLE system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  ASSERT_NE(system, nullptr);
  Times times;
  ASSERT_TRUE(Read(system, times));
  EXPECT_EQ(FileTimeValue(times.creation), Emu::BootFileTime());
  EXPECT_LT(FileTimeValue(times.creation), FileTimeValue(now));
  // An exit time of 0 goes with a process that is still running.
  EXPECT_EQ(FileTimeValue(times.exit), 0u);
  EXPECT_TRUE(CloseHandle(system));

  HANDLE own = OpenProcess(kProcessQueryLimitedInformation, false, GetCurrentProcessId());
  ASSERT_NE(own, nullptr);
  Times ownTimes;
  ASSERT_TRUE(Read(own, ownTimes));
  EXPECT_GE(FileTimeValue(ownTimes.creation), FileTimeValue(times.creation));
  // FILETIME counts in steps of 100 ns, so the allowance over the time taken at the start is 2
  // seconds.
  EXPECT_LE(FileTimeValue(ownTimes.creation), FileTimeValue(now) + 20000000);
  EXPECT_TRUE(CloseHandle(own));

  // A boot time a test sets is what the System process reports.
  Emu::SetBootFileTime(116444736000000000 + 10000);
  system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  ASSERT_TRUE(Read(system, times));
  EXPECT_EQ(FileTimeValue(times.creation), 116444736000000000u + 10000);
  CloseHandle(system);
  // The fixture does not reset the boot time, so it is done here; the time set above would
  // otherwise remain for later tests.
  Emu::SetBootFileTime(0);
}

TEST_F(SecurityTest, ProcessTimesRefusalsCarryTheirErrors) {
  Times times;
  EXPECT_FALSE(Read(nullptr, times));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  HANDLE system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  // The exit time has no place to go. A missing place is a parameter error even though the handle
  // is good.
  EXPECT_FALSE(GetProcessTimes(system, &times.creation, nullptr, &times.kernel, &times.user));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  CallFaults::Fail("GetProcessTimes", kErrorAccessDenied);
  EXPECT_FALSE(Read(system, times));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_TRUE(Read(system, times));
  CloseHandle(system);
}

}  // namespace
}  // namespace Platform
