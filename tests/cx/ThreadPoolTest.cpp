/*
 * Checks the life cycle of a thread pool: work is accepted between Create and Close, Close waits
 * for the accepted items, and a closed pool can be created again. The counters are atomic because
 * items may run on several threads, and they are read after the pool is closed or destroyed.
 */
#include "cx/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace CX::Sys {
namespace {

void Count(Platform::PTP_CALLBACK_INSTANCE, void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

TEST(SysThreadPool, RefusesSubmitBeforeCreateAndASecondCreate) {
  std::atomic<int> runs{0};
  ThreadPool pool;
  EXPECT_EQ(pool.Submit(&Count, &runs).code, 17u);
  ASSERT_EQ(pool.Create(1, 2).code, 0u);
  const Result again = pool.Create(1, 2);
  EXPECT_EQ(again.code, 17u);
  EXPECT_STREQ(again.message, "");
  ASSERT_EQ(pool.Submit(&Count, &runs).code, 0u);
  EXPECT_EQ(pool.Close().code, 0u);
  // Only the accepted item ran; the submit refused before Create left no trace.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(pool.Submit(&Count, &runs).code, 17u);  // closed
  EXPECT_EQ(pool.Close().code, 0u);                 // twice is fine
}

TEST(SysThreadPool, CanBeCreatedAgainAfterClose) {
  std::atomic<int> runs{0};
  ThreadPool pool;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(pool.Create(2, 2).code, 0u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(pool.Submit(&Count, &runs).code, 0u);
    ASSERT_EQ(pool.Close().code, 0u);
    // The counter is not reset between rounds, so it reads 10, 20 and 30.
    EXPECT_EQ(runs.load(), 10 * round);
  }
}

TEST(SysThreadPool, WorkFunctionOwnsItsArgumentAndDestructionWaits) {
  struct Job {
    std::atomic<int>* done;
    int value;
  };
  std::atomic<int> done{0};
  {
    ThreadPool pool;
    ASSERT_EQ(pool.Create(1, 4).code, 0u);
    for (int i = 1; i <= 20; ++i) {
      // The lambda captures nothing so that it can serve as a plain callback; its data travels in
      // the argument.
      ASSERT_EQ(pool.Submit([](Platform::PTP_CALLBACK_INSTANCE, void* argument) {
        auto* job = static_cast<Job*>(argument);
        *job->done += job->value;
        delete job;  // the leak checker of the sanitizer builds sees a job that is not freed
      }, new Job{&done, i}).code, 0u);
    }
  }  // the destructor closes the pool, waiting for every job
  // The sum of 1 to 20 is 210.
  EXPECT_EQ(done.load(), 210);
}

}  // namespace
}  // namespace CX::Sys
