/*
 * Checks that pool items overlap and that Close waits for queued ones. One test has four items
 * meet at a barrier; the other blocks the only thread on an event, queues more items behind it and
 * closes the pool from a second thread. The items reach their counters through a struct on the
 * test's stack, so they must finish before the test returns.
 */
#include "cx/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cx/Event.h"
#include "cx/Thread.h"
#include "platform/Synchronization.h"
#include "tests/support/Latch.h"
#include "tests/support/WaitUntil.h"

namespace CX::Sys {
namespace {

TEST(SysThreadPoolConcurrency, ItemsRunSideBySideUpToTheMaximum) {
  constexpr int kThreads = 4;
  TestSupport::Barrier together(kThreads);  // passes only once four items run at the same time
  std::atomic<int> passed{0};
  struct Shared {
    TestSupport::Barrier* together;
    std::atomic<int>* passed;
  } shared{&together, &passed};
  ThreadPool pool;
  ASSERT_EQ(pool.Create(1, kThreads).code, 0u);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(pool.Submit([](Platform::PTP_CALLBACK_INSTANCE, void* argument) {
      auto* s = static_cast<Shared*>(argument);
      s->together->arrive_and_wait();
      ++*s->passed;
    }, &shared).code, 0u);
  }
  // With fewer than four threads the barrier would not open and this call would hang.
  ASSERT_EQ(pool.Close().code, 0u);
  EXPECT_EQ(passed.load(), kThreads);
}

TEST(SysThreadPoolConcurrency, CloseReturnsOnlyAfterQueuedItemsHaveRun) {
  constexpr int kQueued = 16;
  Event gate;
  ASSERT_EQ(gate.Create(true).code, 0u);
  struct Shared {
    Platform::HANDLE gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  } shared{gate.GetHandle()};
  const auto blockedItem = [](Platform::PTP_CALLBACK_INSTANCE, void* argument) {
    auto* s = static_cast<Shared*>(argument);
    ++s->started;
    Platform::WaitForSingleObject(s->gate, Platform::kInfinite);
    ++s->finished;
  };
  const auto quickItem = [](Platform::PTP_CALLBACK_INSTANCE, void* argument) {
    ++static_cast<Shared*>(argument)->finished;
  };
  ThreadPool pool;
  ASSERT_EQ(pool.Create(1, 1).code, 0u);  // one thread: the quick items queue behind the first
  ASSERT_EQ(pool.Submit(blockedItem, &shared).code, 0u);
  for (int i = 0; i < kQueued; ++i) ASSERT_EQ(pool.Submit(quickItem, &shared).code, 0u);
  // Once started is 1, the blocked item is known to hold the only thread.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return shared.started.load() == 1; }));

  std::atomic<bool> closed{false};
  std::atomic<int> finishedAtClose{-1};
  Thread closer;
  // Close blocks until the gate opens, so calling it on the test's own thread would mean gate.Set
  // is not reached.
  ASSERT_EQ(closer.Start([&] {
    pool.Close();
    finishedAtClose = shared.finished.load();
    closed = true;
  }).code, 0u);
  EXPECT_FALSE(closed.load());  // the first item still holds the only thread
  ASSERT_EQ(gate.Set().code, 0u);
  ASSERT_EQ(closer.Wait().code, 0u);
  // That is 16 quick items plus the blocked one, 17.
  EXPECT_EQ(finishedAtClose.load(), kQueued + 1);
}

}  // namespace
}  // namespace CX::Sys
