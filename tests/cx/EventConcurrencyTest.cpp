/*
 * Checks with real threads how many waiters one signal releases. Waiters starts its threads, meets
 * them at a barrier and counts each one whose wait succeeds; the test then signals the event and
 * joins them. The event and the Waiters object must outlive the threads, which use both by
 * reference.
 */
#include "cx/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "cx/Thread.h"
#include "platform/Synchronization.h"
#include "tests/support/Latch.h"
#include "tests/support/WaitUntil.h"

namespace CX::Sys {
namespace {

// Waiter threads that block on the event and count themselves through once woken.
struct Waiters {
  // The barrier has one place more than there are threads, for the constructor itself, which so
  // returns only after each thread has started. A thread may still be on its way to the wait; the
  // signal stays set until it arrives.
  Waiters(const Event& event, int count) : threads(count), ready(count + 1) {
    for (Thread& thread : threads) {
      EXPECT_EQ(thread.Start([this, &event] {
        ready.arrive_and_wait();
        if (Platform::WaitForSingleObject(event.GetHandle(), Platform::kInfinite) == Platform::kWaitObject0) {
          ++woken;
        }
      }).code, 0u);
    }
    ready.arrive_and_wait();
  }
  void Join() {
    for (Thread& thread : threads) EXPECT_EQ(thread.Wait().code, 0u);
  }
  std::vector<Thread> threads;
  TestSupport::Barrier ready;
  std::atomic<int> woken{0};
};

TEST(SysEventConcurrency, AutomaticResetReleasesOneWaiterPerSignal) {
  Event event;
  ASSERT_EQ(event.Create(false).code, 0u);
  Waiters waiters(event, 3);
  for (int signalled = 1; signalled <= 3; ++signalled) {
    ASSERT_EQ(event.Set().code, 0u);
    // Waiting for the count keeps the signals apart: an automatic event set twice before a wait
    // would release just one thread.
    ASSERT_TRUE(ZTest::WaitUntil([&] { return waiters.woken.load() == signalled; }));
  }
  waiters.Join();
  EXPECT_EQ(waiters.woken.load(), 3);
  // Every signal was taken by a waiter: nothing is left over.
  EXPECT_EQ(Platform::WaitForSingleObject(event.GetHandle(), 0), Platform::kWaitTimeout);
}

TEST(SysEventConcurrency, ManualResetReleasesEveryWaiterAndStaysSet) {
  Event event;
  ASSERT_EQ(event.Create(true).code, 0u);
  Waiters waiters(event, 4);
  EXPECT_EQ(waiters.woken.load(), 0);
  ASSERT_EQ(event.Set().code, 0u);
  waiters.Join();
  EXPECT_EQ(waiters.woken.load(), 4);
  EXPECT_EQ(Platform::WaitForSingleObject(event.GetHandle(), 0), Platform::kWaitObject0);
  ASSERT_EQ(event.Reset().code, 0u);
  EXPECT_EQ(Platform::WaitForSingleObject(event.GetHandle(), 0), Platform::kWaitTimeout);
}

}  // namespace
}  // namespace CX::Sys
