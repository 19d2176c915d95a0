#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/Heap.h"
#include "platform/LastError.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/RunTogether.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

constexpr int kWorkers = 6;
constexpr int kRounds = 3000;

// Workers allocate, grow, size and free on one heap while walkers run locked and unlocked walks.
TEST(HeapConcurrency, AllocateFreeAndWalkFromManyThreads) {
  ZSDK_SKIP_ON_WINDOWS("the system's heap walk goes in address order and may show freed blocks' places anew");
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> progress{0};
  // Walkers wait for the workers to make some progress between walks, so that they never
  // starve them of the heap's lock.
  auto pace = [&](int& last) {
    while (!stop.load() && progress.load(std::memory_order_relaxed) < last + 400) std::this_thread::yield();
    last = progress.load(std::memory_order_relaxed);
  };
  TestSupport::FailedChecks checks;
  std::vector<std::vector<std::pair<void*, size_t>>> kept(kWorkers);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(w);
      auto& mine = kept[w];
      for (int i = 0; i < kRounds; ++i) {
        progress.fetch_add(1, std::memory_order_relaxed);
        const size_t size = 1 + random() % 512;
        auto* block = static_cast<uint8_t*>(HeapAlloc(heap, 0, size));
        if (!checks.Check(block != nullptr && reinterpret_cast<uintptr_t>(block) % 16 == 0,
                          "HeapAlloc gives an aligned block")) {
          continue;
        }
        std::memset(block, w, size);
        mine.emplace_back(block, size);
        if (random() % 4 == 0) {
          auto& [grow, oldSize] = mine[random() % mine.size()];
          auto* grown = static_cast<uint8_t*>(HeapReAlloc(heap, 0, grow, oldSize * 2));
          checks.Check(grown != nullptr && grown[oldSize - 1] == w, "HeapReAlloc keeps the bytes");
          if (grown != nullptr) {
            std::memset(grown, w, oldSize * 2);
            grow = grown;
            oldSize *= 2;
          }
        }
        if (random() % 2 == 0) {
          const size_t at = random() % mine.size();
          checks.Check(HeapSize(heap, 0, mine[at].first) == mine[at].second, "HeapSize is the size asked for");
          checks.Check(HeapFree(heap, 0, mine[at].first), "HeapFree");
          mine[at] = mine.back();
          mine.pop_back();
        }
      }
    });
  }
  // A locked walk holds the heap still: walking twice under one lock shows the same blocks.
  std::thread lockedWalker([&] {
    for (int last = 0; !stop.load(); pace(last)) {
      checks.Check(HeapLock(heap), "HeapLock");
      std::vector<std::pair<void*, uint32_t>> first, second;
      PROCESS_HEAP_ENTRY entry{};
      while (HeapWalk(heap, &entry)) first.emplace_back(entry.data, entry.size);
      entry = PROCESS_HEAP_ENTRY{};
      while (HeapWalk(heap, &entry)) second.emplace_back(entry.data, entry.size);
      checks.Check(first == second, "two walks under one lock agree");
      checks.Check(HeapUnlock(heap), "HeapUnlock");
    }
  });
  // An unlocked walk shows blocks in the order they were made, each once (an address may come
  // again for a newer block), and never reads a freed one (the sanitizers would see it).
  std::thread looseWalker([&] {
    for (int last = 0; !stop.load(); pace(last)) {
      PROCESS_HEAP_ENTRY entry{};
      uint64_t lastSerial = 0;
      while (HeapWalk(heap, &entry)) {
        checks.Check(entry.walkSerial > lastSerial, "an unlocked walk goes in the order blocks were made");
        checks.Check(reinterpret_cast<uintptr_t>(entry.data) % 16 == 0, "a walked block is aligned");
        lastSerial = entry.walkSerial;
      }
      checks.Check(GetLastError() == kErrorNoMoreItems, "an unlocked walk ends with no more items");
    }
  });
  for (auto& t : workers) t.join();
  stop = true;
  lockedWalker.join();
  looseWalker.join();
  EXPECT_EQ(checks.Summary(), "");

  // With everyone done, the walk is exactly what the workers kept.
  std::map<void*, uint32_t> expected, walked;
  for (auto& mine : kept) {
    for (auto& [block, size] : mine) expected[block] = static_cast<uint32_t>(size);
  }
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) walked[entry.data] = entry.size;
  EXPECT_EQ(walked, expected);
  EXPECT_TRUE(HeapDestroy(heap));
}

// While one thread holds the heap with HeapLock, its own calls go through and nobody else's
// finish; once it lets go, the threads that waited (spinning or asleep) all get their turn.
TEST(HeapConcurrency, LockHolderWorksOnWhileOthersWait) {
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  ASSERT_TRUE(HeapLock(heap));
  ASSERT_TRUE(HeapLock(heap));
  std::atomic<int> ready{0};
  std::atomic<int> finished{0};
  TestSupport::FailedChecks checks;
  std::vector<std::vector<void*>> kept(kWorkers);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWorkers; ++w) {
    waiters.emplace_back([&, w] {
      SetLastError(0);
      checks.Check(!HeapUnlock(heap) && GetLastError() == kErrorNotOwner, "HeapUnlock by a non-holder fails");
      ++ready;
      for (int i = 0; i < 200; ++i) {
        void* block = HeapAlloc(heap, 0, 24 + i);
        if (!checks.Check(block != nullptr, "HeapAlloc")) continue;
        if (i % 2 == 0) {
          kept[w].push_back(block);
        } else {
          checks.Check(HeapFree(heap, 0, block), "HeapFree");
        }
      }
      ++finished;
    });
  }
  while (ready.load() < kWorkers) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough for them to sleep

  // The holder's own changes are all the heap shows.
  std::vector<void*> mine;
  for (int i = 0; i < 100; ++i) mine.push_back(HeapAlloc(heap, kHeapZeroMemory, 40));
  for (size_t i = 0; i < mine.size(); i += 3) EXPECT_TRUE(HeapFree(heap, 0, mine[i]));
  for (size_t i = 0; i < mine.size(); i += 3) mine[i] = nullptr;
  mine.erase(std::remove(mine.begin(), mine.end(), nullptr), mine.end());
  mine[1] = HeapReAlloc(heap, 0, mine[1], 4000);
  std::vector<void*> walked;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) walked.push_back(entry.data);
#if defined(_WIN32)
  // The system walks a heap in address order, where the moved block has a place of its own.
  std::sort(walked.begin(), walked.end());
  std::sort(mine.begin(), mine.end());
#endif
  EXPECT_EQ(walked, mine);
  EXPECT_EQ(finished.load(), 0);
  EXPECT_FALSE(HeapDestroy(heap));

  EXPECT_TRUE(HeapUnlock(heap));
  EXPECT_EQ(finished.load(), 0);  // still held once
  EXPECT_TRUE(HeapUnlock(heap));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(checks.Summary(), "");

  size_t expected = mine.size();
  for (auto& theirs : kept) expected += theirs.size();
  size_t count = 0;
  entry = PROCESS_HEAP_ENTRY{};
  while (HeapWalk(heap, &entry)) ++count;
  EXPECT_EQ(count, expected);
  EXPECT_TRUE(HeapDestroy(heap));
}

// A thread that already works on the heap waits too while another holds it, and an ended
// thread's blocks stay live, walkable and freeable from anywhere.
TEST(HeapConcurrency, HoldingStopsThreadsMidWorkAndBlocksOutliveTheirMakers) {
  HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  std::atomic<bool> stop{false};
  TestSupport::FailedChecks checks;
  std::vector<std::atomic<uint64_t>> done(kWorkers);
  std::vector<std::vector<void*>> made(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (!stop.load()) {
        void* block = HeapAlloc(heap, 0, 16 + (done[w] % 300));
        if (!checks.Check(block != nullptr, "HeapAlloc")) continue;
        // Every other block stays behind when the thread ends.
        if (done[w] % 2 == 0 && made[w].size() < 500) {
          made[w].push_back(block);
        } else {
          checks.Check(HeapFree(heap, 0, block), "HeapFree");
        }
        ++done[w];
      }
    });
  }
  for (auto& count : done) {
    while (count.load() < 50) std::this_thread::yield();
  }
  ASSERT_TRUE(HeapLock(heap));
  std::vector<uint64_t> atLock;
  for (auto& count : done) atLock.push_back(count.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int w = 0; w < kWorkers; ++w) {
    // A call that was under way when the lock came may finish; no later one does.
    EXPECT_LE(done[w].load(), atLock[w] + 1) << "worker " << w;
  }
  ASSERT_TRUE(HeapUnlock(heap));
  for (auto& count : done) {
    const uint64_t seen = count.load();
    while (count.load() < seen + 50) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : workers) t.join();

  // The ended threads' blocks, freed here and by a new thread, which takes over a cache.
  std::map<void*, uint32_t> walked;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) walked[entry.data] = entry.size;
  size_t kept = 0;
  for (auto& mine : made) kept += mine.size();
  EXPECT_EQ(walked.size(), kept);
  std::thread late([&] {
    for (int w = 0; w < kWorkers; w += 2) {
      for (void* block : made[w]) checks.Check(HeapFree(heap, 0, block), "HeapFree of an ended thread's block");
    }
    for (int i = 0; i < 100; ++i) {
      void* block = HeapAlloc(heap, 0, 40);
      checks.Check(block != nullptr && HeapFree(heap, 0, block), "a new thread's block");
    }
  });
  late.join();
  for (int w = 1; w < kWorkers; w += 2) {
    for (void* block : made[w]) EXPECT_TRUE(HeapFree(heap, 0, block));
  }
  EXPECT_EQ(checks.Summary(), "");
  entry = PROCESS_HEAP_ENTRY{};
  EXPECT_FALSE(HeapWalk(heap, &entry));
  EXPECT_TRUE(HeapDestroy(heap));
}

// Heaps made and destroyed on many threads at once, each used by its maker only.
TEST(HeapConcurrency, HeapsComeAndGoOnManyThreads) {
  TestSupport::FailedChecks checks;
  TestSupport::RunTogether(kWorkers, [&](int) {
    for (int i = 0; i < 200; ++i) {
      HANDLE heap = HeapCreate(0, 0, 0);
      if (!checks.Check(heap != nullptr, "HeapCreate")) continue;
      for (int b = 0; b < 8; ++b) checks.Check(HeapAlloc(heap, kHeapZeroMemory, 64) != nullptr, "HeapAlloc");
      checks.Check(HeapDestroy(heap), "HeapDestroy");
    }
  });
  EXPECT_EQ(checks.Summary(), "");
}

}  // namespace
}  // namespace Platform
