#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/FLTUMSIM.h"
#include "tests/diagnostics/ReplayFixtures.h"

namespace ZTest {
namespace {

constexpr uint32_t kThreads = 8;
constexpr uint64_t kPerThread = 40;

// Thread t's row i has the uid t * 1000 + i; times interleave the threads and repeat.
void Fill(MemoryRecording& recording) {
  for (uint32_t t = 0; t < kThreads; ++t) {
    MemoryRecording::Thread& thread = recording.AddThread(100 + t, "T" + std::to_string(t));
    for (uint64_t i = 0; i < kPerThread; ++i) {
      const uint64_t uid = t * 1000 + i;
      (i % 2 == 0 ? thread.filters : thread.notifications)
          .push_back(MemoryRecording::Filter(i / 2 * 3 + t % 3, FilterRecord(uid)));
    }
  }
}

TEST(DriverSimulatorConcurrency, EveryRecordedThreadReplaysItsOwnTasksInOrder) {
  ReplayHost host;
  Fill(host.recording);
  ASSERT_EQ(host.StartAndRun(), 0u);
  std::map<uint64_t, std::vector<uint64_t>> byThread;
  for (uint64_t uid : host.hub->Uids()) byThread[uid / 1000].push_back(uid % 1000);
  ASSERT_EQ(byThread.size(), kThreads);
  for (const auto& [thread, rows] : byThread) {
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < kPerThread; ++i) expected.push_back(i);
    EXPECT_EQ(rows, expected) << "thread " << thread;
  }
}

// Real, short pauses on every thread while the host stops the replay at some point of it.
TEST(DriverSimulatorConcurrency, StopCutsAReplayShortOnEveryThread) {
  for (size_t stopAfter : {size_t{0}, size_t{5}, size_t{60}}) {
    ReplayHost host;
    host.simulator->SetPauseHook(nullptr, nullptr);
    Fill(host.recording);
    ASSERT_EQ(host.simulator->Start(), 0u);
    ASSERT_EQ(host.simulator->Run(nullptr, 1), 0u);
    while (host.hub->Calls().size() < stopAfter) std::this_thread::yield();
    EXPECT_EQ(host.simulator->Stop(), 0u);
    const size_t seen = host.hub->Calls().size();
    EXPECT_GE(seen, stopAfter);
    EXPECT_LE(seen, kThreads * kPerThread);
    // Nothing runs once Stop has returned.
    std::this_thread::yield();
    EXPECT_EQ(host.hub->Calls().size(), seen);
  }
}

// A recording whose second row lies far ahead: the host waits for the replay to end while the
// SDK's thread stops it. The wait returns once Stop has ended the replay, and both let the
// thread go only once.
TEST(DriverSimulatorConcurrency, AWaitForTheReplayEndsWhenAStopElsewhereEndsIt) {
  ReplayHost host;
  std::atomic<bool> paused{false};
  host.simulator->SetPauseHook(
      [](void* context, uint32_t, uint64_t) {
        static_cast<std::atomic<bool>*>(context)->store(true);
        return true;
      },
      &paused);
  host.recording.AddThread(1, "A").filters = {MemoryRecording::Filter(10, FilterRecord(1)),
                                              MemoryRecording::Filter(uint64_t{1} << 62, FilterRecord(2))};
  ASSERT_EQ(host.simulator->Start(), 0u);
  ASSERT_EQ(host.simulator->Run(nullptr, 1), 0u);
  uint32_t waited = 99;
  std::thread waiter([&] { waited = host.simulator->WaitForReplay(); });
  while (!paused.load()) std::this_thread::yield();
  EXPECT_EQ(host.simulator->Stop(), 0u);
  waiter.join();
  EXPECT_TRUE(waited == 0 || waited == 18) << waited;
  EXPECT_EQ(host.hub->Uids(), std::vector<uint64_t>{1});
  EXPECT_EQ(host.simulator->WaitForReplay(), 18u);
}

}  // namespace
}  // namespace ZTest
