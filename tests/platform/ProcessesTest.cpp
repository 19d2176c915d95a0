/*
 * Opens processes by id and compares their creation and exit times with the boot time and the
 * current time, then checks the error numbers of refused opens and reads. The boot time can be
 * overridden and faults can be injected for the whole process, so a test that does either resets
 * it before it ends.
 */
#include "platform/Processes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/CallFaults.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/emu/BootTime.h"

namespace Platform {
namespace {

struct Times {
  FILETIME creation{}, exit{}, kernel{}, user{};
};

bool Read(HANDLE process, Times& times) {
  return GetProcessTimes(process, &times.creation, &times.exit, &times.kernel, &times.user);
}

// The System process was created when the machine booted; the kit's own process later.
TEST(Processes, TheSystemProcessWasCreatedAtBoot) {
  FILETIME now{};
  // Taken before the processes are opened, as the upper bound for both creation times.
  GetSystemTimeAsFileTime(&now);
  HANDLE system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  ASSERT_NE(system, nullptr);
  Times times;
  ASSERT_TRUE(Read(system, times));
  EXPECT_EQ(FileTimeValue(times.creation), Emu::BootFileTime());
  EXPECT_LT(FileTimeValue(times.creation), FileTimeValue(now));
  EXPECT_EQ(FileTimeValue(times.exit), 0u);
  EXPECT_TRUE(CloseHandle(system));

  HANDLE own = OpenProcess(kProcessQueryLimitedInformation, false, GetCurrentProcessId());
  ASSERT_NE(own, nullptr);
  Times ownTimes;
  ASSERT_TRUE(Read(own, ownTimes));
  EXPECT_GE(FileTimeValue(ownTimes.creation), FileTimeValue(times.creation));
  // File times count units of 100 ns, so 20000000 tolerates a creation time up to two seconds
  // after the current time.
  EXPECT_LE(FileTimeValue(ownTimes.creation), FileTimeValue(now) + 20000000);
  EXPECT_TRUE(CloseHandle(own));

  // A boot time a test sets is what the System process reports.
  Emu::SetBootFileTime(116444736000000000 + 10000);
  system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  ASSERT_TRUE(Read(system, times));
  // 10000 units are one millisecond after the start of 1970, and the handle opened after the
  // override reports exactly that.
  EXPECT_EQ(FileTimeValue(times.creation), 116444736000000000u + 10000);
  CloseHandle(system);
  Emu::SetBootFileTime(0);
}

TEST(Processes, RefusalsCarryTheirErrors) {
  struct Case {
    const char* what;
    uint32_t access;
    bool inherit;
    uint32_t pid;
  };
  // Each case changes one argument of an open that otherwise succeeds, so the refusal can be put
  // down to that argument.
  for (const Case c : {Case{"another process", kProcessQueryLimitedInformation, false, 3},
                       Case{"no access", 0, false, kSystemProcessId},
                       Case{"inheritable", kProcessQueryLimitedInformation, true, kSystemProcessId}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(c.access, c.inherit, c.pid), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << c.what;
  }
  Times times;
  EXPECT_FALSE(Read(nullptr, times));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  HANDLE system = OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId);
  // All four result pointers are required; here the one for the exit time is null.
  EXPECT_FALSE(GetProcessTimes(system, &times.creation, nullptr, &times.kernel, &times.user));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  CallFaults::Fail("OpenProcess", kErrorAccessDenied);
  EXPECT_EQ(OpenProcess(kProcessQueryLimitedInformation, false, kSystemProcessId), nullptr);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CallFaults::Fail("GetProcessTimes", kErrorAccessDenied);
  EXPECT_FALSE(Read(system, times));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  // An injected fault is used up by the call it fails, so the second read on the same handle
  // succeeds without a reset.
  EXPECT_TRUE(Read(system, times));
  CallFaults::Reset();
  CloseHandle(system);
}

}  // namespace
}  // namespace Platform
