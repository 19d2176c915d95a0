/*
 * Reads the calling thread's creation time and places it between zero and the system clock, then
 * compares it with that of a thread started later. Bad arguments must fail with their error codes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/Time.h"

namespace {

using Platform::FILETIME;

// A thread's creation time lies between the machine's start and now, and a thread made later
// was created no earlier.
TEST(GetThreadTimes, CreationTimeOfTheCallingThread) {
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(Platform::GetThreadTimes(Platform::GetCurrentThread(), &created, &exited, &kernel, &user));
  FILETIME now{};
  Platform::GetSystemTimeAsFileTime(&now);
  const uint64_t mine = Platform::FileTimeValue(created);
  EXPECT_GT(mine, 0u);
  EXPECT_LE(mine, Platform::FileTimeValue(now));

  // Stays 0 if the call inside the thread fails, so the comparison below then fails too; join()
  // makes the write visible here.
  uint64_t later = 0;
  std::thread([&later] {
    FILETIME c{}, e{}, k{}, u{};
    if (Platform::GetThreadTimes(Platform::GetCurrentThread(), &c, &e, &k, &u)) later = Platform::FileTimeValue(c);
  }).join();
  // Equality is allowed, since both threads may start within one clock step.
  EXPECT_GE(later, mine);
}

TEST(GetThreadTimes, RefusesBadArguments) {
  FILETIME created{}, exited{}, kernel{}, user{};
  EXPECT_FALSE(Platform::GetThreadTimes(Platform::GetCurrentThread(), nullptr, &exited, &kernel, &user));
  EXPECT_EQ(Platform::GetLastError(), 87u);
  // An invented handle value must give 6 (invalid handle), not 87 (invalid parameter).
  EXPECT_FALSE(Platform::GetThreadTimes(reinterpret_cast<Platform::HANDLE>(0x7777), &created, &exited, &kernel,
                                        &user));
  EXPECT_EQ(Platform::GetLastError(), 6u);
}

}  // namespace
