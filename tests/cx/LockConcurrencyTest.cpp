/*
 * Eight threads meet at a barrier, then each repeatedly takes one shared Lock and updates plain
 * counters, which reveal lost updates and overlapping holders once the threads are joined.
 */
#include "cx/Lock.h"

#include <gtest/gtest.h>

#include <vector>

#include "cx/Thread.h"
#include "tests/support/Latch.h"

namespace CX::Sys {
namespace {

TEST(SysLockConcurrency, GuardedUpdatesFromManyThreadsNeverOverlap) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Lock lock;
  // Plain fields: only the lock keeps the updates apart (ThreadSanitizer checks it too).
  uint64_t counter = 0;
  int inside = 0;
  int overlaps = 0;
  TestSupport::Barrier start(kThreads);
  std::vector<Thread> threads(kThreads);
  for (Thread& thread : threads) {
    ASSERT_EQ(thread.Start([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        LockScope guard(&lock);
        // A second holder would raise this to 2 before the first lowers it.
        if (++inside != 1) ++overlaps;
        ++counter;
        --inside;
      }
    }).code, 0u);
  }
  // Joining first makes the plain fields readable without the lock.
  for (Thread& thread : threads) ASSERT_EQ(thread.Wait().code, 0u);
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace CX::Sys
