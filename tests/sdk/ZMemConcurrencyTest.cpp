#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "cx/Wpp.h"
#include "platform/HeapFaults.h"
#include "sdk/OutOfMemoryStatistics.h"
#include "sdk/ZMem.h"
#include "tests/support/FailedChecks.h"
#include "tests/support/KitTrace.h"

namespace {

namespace ZMem = Z::ZMem;
using TestSupport::DataAs;

// Only requests of this size fail, so the other threads' allocations all succeed.
constexpr uint64_t kFailingSize = 777'777;

struct FaultOnSize {
  FaultOnSize() {
    Platform::HeapFaults::FailAllocationsWhen(
        [](Platform::HANDLE, size_t bytes) { return bytes == kFailingSize; });
  }
  ~FaultOnSize() { Platform::HeapFaults::Reset(); }
};

// Allocators on every heap of the table run while two threads fail allocations, each failure
// walking every heap for its report: the statistics count every failure exactly, and every
// failure message arrives whole.
TEST(ZMemConcurrency, FailureStatisticsStayExactUnderLoad) {
  constexpr int kAllocators = 8;
  constexpr int kRounds = 400;
  constexpr int kFailuresPerThread = 40;
  constexpr uint64_t kFailingHeaps[] = {ZMem::kNano, ZMem::kValue};

  const ZMem::OutOfMemoryStatistics& stats = ZMem::Statistics();
  const uint64_t failures = stats.failures.load();
  const uint64_t failedBytes = stats.failedBytes.load();
  FaultOnSize fault;
  // Heap messages on: every failure also sends its whole live-block report. The allocators
  // never write into their blocks, which the report reads.
  TestSupport::KitTrace trace(Z::Wpp::kLevelInformation, Z::Wpp::kAreaHeaps);

  std::atomic<bool> go{false};
  TestSupport::FailedChecks checks;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAllocators; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::vector<std::pair<uint64_t, void*>> held;
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t heap = static_cast<uint64_t>(t + round) % ZMem::kHeapCount;
        void* block = ZMem::Allocate(heap, 16 + static_cast<uint64_t>((t * 31 + round) % 200));
        if (!checks.Check(block != nullptr, "an allocation that fits succeeds")) continue;
        held.emplace_back(heap, block);
        if (held.size() > 4) {
          ZMem::Free(held.front().first, held.front().second);
          held.erase(held.begin());
        }
      }
      for (auto& [heap, block] : held) ZMem::Free(heap, block);
    });
  }
  for (const uint64_t heap : kFailingHeaps) {
    threads.emplace_back([&, heap] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kFailuresPerThread; ++i) {
        checks.Check(ZMem::Allocate(heap, kFailingSize) == nullptr, "a failing allocation answers null");
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();

  constexpr uint64_t kFailures = 2 * kFailuresPerThread;
  EXPECT_EQ(checks.Summary(), "");
  EXPECT_EQ(stats.failures.load() - failures, kFailures);
  EXPECT_EQ(stats.failedBytes.load() - failedBytes, kFailures * kFailingSize);
  const uint64_t lastHeap = stats.lastHeap.load();
  EXPECT_TRUE(lastHeap == ZMem::kNano || lastHeap == ZMem::kValue) << lastHeap;
  EXPECT_EQ(stats.memoryStatus.length, 64u);

  uint64_t perHeap[ZMem::kHeapCount] = {};
  const auto messages = trace.Records(ZMem::TraceId::kOutOfMemory);
  ASSERT_EQ(messages.size(), kFailures);
  for (const auto& record : messages) {
    ASSERT_EQ(record.data.size(), 2u);
    EXPECT_EQ(DataAs<uint64_t>(record.data[1]), kFailingSize);
    ++perHeap[DataAs<uint64_t>(record.data[0]) % ZMem::kHeapCount];
  }
  EXPECT_EQ(perHeap[ZMem::kNano], static_cast<uint64_t>(kFailuresPerThread));
  EXPECT_EQ(perHeap[ZMem::kValue], static_cast<uint64_t>(kFailuresPerThread));
  EXPECT_EQ(trace.Records(ZMem::TraceId::kReportEnd).size(), kFailures);
}

// Two threads failing at once copy their memory snapshots under the spin flags; without them
// the sanitizer sees the records written together.
TEST(ZMemConcurrency, SimultaneousFailuresTakeTurnsOnTheSnapshots) {
  constexpr int kThreads = 6;
  constexpr int kEach = 30;
  const uint64_t failures = ZMem::Statistics().failures.load();
  FaultOnSize fault;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) ZMem::Allocate(static_cast<uint64_t>(t), kFailingSize);
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ZMem::Statistics().failures.load() - failures, uint64_t{kThreads * kEach});
}

}  // namespace
