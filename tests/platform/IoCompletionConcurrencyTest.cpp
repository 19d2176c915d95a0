#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Interlocked.h"
#include "platform/IoCompletion.h"
#include "platform/Synchronization.h"
#include "tests/support/RunTogether.h"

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
