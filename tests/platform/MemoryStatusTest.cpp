/*
 * Checks the machine-wide memory figures and the memory record of the current process. The figures
 * vary from run to run, so they are compared with each other or with an earlier reading, while
 * sizes, errors and fields reported as zero are checked exactly. The caller states the record's
 * size in both calls, in the length field for one and as an argument for the other.
 */
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/LastError.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

TEST(MemoryStatus, MachineFiguresAreConsistent) {
  MEMORYSTATUSEX status{};
  status.length = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.length, 64u);
  EXPECT_GT(status.totalPhys, 0u);
  EXPECT_LE(status.availPhys, status.totalPhys);
  EXPECT_LE(status.memoryLoad, 100u);
  EXPECT_GE(status.totalPageFile, status.totalPhys);
  EXPECT_LE(status.availPageFile, status.totalPageFile);
  EXPECT_GT(status.totalVirtual, 0u);
  EXPECT_LT(status.availVirtual, status.totalVirtual);
  EXPECT_EQ(status.availExtendedVirtual, 0u);
}

TEST(MemoryStatus, LengthMustBeSet) {
  // 63 and 65 lie on either side of the right length, 64, so a longer record is refused as well as
  // a shorter one.
  for (uint32_t length : {0u, 63u, 65u}) {
    MEMORYSTATUSEX status{};
    status.length = length;
    // Cleared each round, or the error left by the round before could pass for this one.
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(&status)) << length;
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
}

TEST(ProcessMemory, FullRecordFollowsTheWorkingSet) {
  ZSDK_SKIP_ON_WINDOWS("Wine reports no private usage");
  PROCESS_MEMORY_COUNTERS_EX before{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(kCurrentProcess, &before, sizeof(before)));
  EXPECT_EQ(before.size, 80u);
  EXPECT_GT(before.workingSetSize, 0u);
  EXPECT_GE(before.peakWorkingSetSize, before.workingSetSize);
  EXPECT_GT(before.privateUsage, 0u);
  EXPECT_EQ(before.quotaPagedPoolUsage, 0u);
  // Touching 64 MiB must show in the resident figure read from the process's own pages.
  std::vector<uint8_t> touched(64u << 20);
  std::memset(touched.data(), 1, touched.size());
  PROCESS_MEMORY_COUNTERS_EX after{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(kCurrentProcess, &after, sizeof(after)));
  // Only half of the 64 MiB is required, which leaves room for other pages to be released between
  // the two readings.
  EXPECT_GE(after.workingSetSize, before.workingSetSize + (32u << 20));
  EXPECT_GE(after.privateUsage, before.privateUsage + (32u << 20));
  // Reads the buffer after the second measurement, so that its contents are still needed at that
  // point.
  EXPECT_EQ(touched[12345], 1);
}

TEST(ProcessMemory, BasicRecordLeavesTheExtensionAlone) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The field takes the last 8 of the record's 80 bytes, just past the 72 passed below, so the
  // marker must survive.
  counters.privateUsage = 0x5A5A5A5A;
  ASSERT_TRUE(K32GetProcessMemoryInfo(kCurrentProcess, &counters, 72));
  EXPECT_EQ(counters.size, 72u);
  EXPECT_GT(counters.workingSetSize, 0u);
  EXPECT_EQ(counters.privateUsage, 0x5A5A5A5Au);
}

TEST(ProcessMemory, RefusesShortRecordsAndOtherProcesses) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  SetLastError(0);
  // One byte less than the 72-byte basic record, the smaller of the two sizes accepted above.
  EXPECT_FALSE(K32GetProcessMemoryInfo(kCurrentProcess, &counters, 71));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_FALSE(K32GetProcessMemoryInfo(reinterpret_cast<HANDLE>(8), &counters, 80));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(K32GetProcessMemoryInfo(kCurrentProcess, nullptr, 80));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // None of the refused calls wrote to the record.
  EXPECT_EQ(counters.workingSetSize, 0u);
}

}  // namespace
}  // namespace Platform
