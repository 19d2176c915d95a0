#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Interlocked.h"
#include "platform/IoCompletion.h"
#include "platform/Synchronization.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace Platform;

// Many posters and many waiters on one completion port: every packet comes out exactly once,
// whether a spinning waiter takes it or a sleeping one is handed it.
TEST(IoCompletionConcurrency, EveryPacketComesOutOnce) {
  constexpr int kPosters = 4;
  constexpr int kWaiters = 6;
  constexpr int kEach = 2000;
  HANDLE port = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, 2);
  ASSERT_NE(port, nullptr);
  std::vector<std::atomic<int>> seen(kPosters * kEach);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      for (;;) {
        uint32_t bytes = 0;
        uintptr_t key = 0;
        OVERLAPPED* overlapped = nullptr;
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, kInfinite)) return;
        if (key == 0) return;
        ++seen[key - 1];
      }
    });
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) PostQueuedCompletionStatus(port, 0, uintptr_t(p * kEach + i + 1), nullptr);
    });
  }
  for (auto& poster : posters) poster.join();
  for (int w = 0; w < kWaiters; ++w) PostQueuedCompletionStatus(port, 0, 0, nullptr);
  for (auto& waiter : waiters) waiter.join();
  int wrong = 0;
  for (auto& count : seen) wrong += count.load() == 1 ? 0 : 1;
  EXPECT_EQ(wrong, 0);
  CloseHandle(port);
}

// A pool of workers stopped the way the scan service stops its own: one end packet each, posted
// right after the last work was taken, while the workers that took it still spin for more.
// Every worker must end; a stuck round closes the port to free its workers, so that the test
// fails instead of hanging.
TEST(IoCompletionConcurrency, EndPacketsReachEveryWaiterRightAfterWork) {
  constexpr int kRounds = 400;
  constexpr int kWorkers = 8;
  int stuck = 0;
  for (int round = 0; round < kRounds && stuck == 0; ++round) {
    HANDLE port = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, kWorkers - 2);
    ASSERT_NE(port, nullptr);
    std::atomic<int> ended{0};
    std::atomic<int> handled{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          uint32_t bytes = 0;
          uintptr_t key = 0;
          OVERLAPPED* overlapped = nullptr;
          if (!GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, kInfinite) || key == 0) break;
          handled.fetch_add(1, std::memory_order_release);
        }
        ++ended;
      });
    }
    // The work goes to sleeping workers (give them time to fall asleep) or to spinning ones.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int work = 1 + round % 4;
    for (int i = 0; i < work; ++i) PostQueuedCompletionStatus(port, 0, 1, nullptr);
    while (handled.load(std::memory_order_acquire) != work) {
    }
    for (int w = 0; w < kWorkers; ++w) PostQueuedCompletionStatus(port, 0, 0, nullptr);
    if (!ZTest::WaitUntil([&] { return ended.load() == kWorkers; }, std::chrono::seconds(10))) ++stuck;
    CloseHandle(port);
    for (auto& worker : workers) worker.join();
  }
  EXPECT_EQ(stuck, 0) << "an end packet stayed queued while a worker slept";
}

// Threads popping and pushing back the same few entries: no entry is ever held by two at once.
TEST(InterlockedConcurrency, PopsHandOutDistinctEntries) {
  struct Entry {
    SLIST_ENTRY link;
    std::atomic<int> holders{0};
  };
  constexpr int kEntries = 4;
  constexpr int kThreads = 8;
  SLIST_HEADER head;
  InitializeSListHead(&head);
  std::vector<Entry> entries(kEntries);
  for (auto& entry : entries) InterlockedPushEntrySList(&head, &entry.link);
  std::atomic<int> doubled{0};
  TestSupport::RunTogether(kThreads, [&](int) {
    for (int i = 0; i < 20000; ++i) {
      SLIST_ENTRY* taken = InterlockedPopEntrySList(&head);
      if (taken == nullptr) continue;
      auto* entry = reinterpret_cast<Entry*>(taken);
      if (entry->holders.fetch_add(1) != 0) ++doubled;
      entry->holders.fetch_sub(1);
      InterlockedPushEntrySList(&head, taken);
    }
  });
  EXPECT_EQ(doubled.load(), 0);
  int left = 0;
  while (InterlockedPopEntrySList(&head) != nullptr) ++left;
  EXPECT_EQ(left, kEntries);
}

}  // namespace
