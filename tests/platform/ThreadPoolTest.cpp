#include "platform/ThreadPool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>

#include "platform/Synchronization.h"
#include "platform/emu/Pool.h"
#include "tests/support/Isolated.h"
#include "tests/support/WaitUntil.h"

namespace Platform {
namespace {

const FILETIME kAtOnce = MakeFileTime(0);
const FILETIME kInAnHour = MakeFileTime(static_cast<uint64_t>(-int64_t{3600} * 10000000));

void Count(PTP_CALLBACK_INSTANCE, void* runs, PTP_TIMER) { ++*static_cast<std::atomic<int>*>(runs); }

// Whether every thread of this process but the caller is asleep. A thread that is still starting
// (the sanitizer's runtime allocates while a thread starts) can hold an allocator lock, which a
// child forked at that moment would inherit held.
bool OtherThreadsAsleep() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  const std::string self = std::to_string(gettid());
  bool asleep = true;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t afterName = line.rfind(')');
    if (afterName != std::string::npos && afterName + 2 < line.size() && line[afterName + 2] != 'S') asleep = false;
  }
  closedir(tasks);
  return asleep;
}

// Asleep twice in a row: a thread seen asleep between two steps of its start is seen again.
bool OtherThreadsStayAsleep() {
  if (!OtherThreadsAsleep()) return false;
  Sleep(1);
  return OtherThreadsAsleep();
}

// A work item and a timer on a pool of their own, each run once; then the unload's wait.
std::string RunOwnPoolAndRelease() {
  PTP_POOL pool = CreateThreadpool(nullptr);
  if (pool == nullptr) return "no pool";
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  std::atomic<int> runs{0};
  PTP_WORK work = CreateThreadpoolWork(
      [](PTP_CALLBACK_INSTANCE, void* p, PTP_WORK) { ++*static_cast<std::atomic<int>*>(p); }, &runs, &environment);
  PTP_TIMER timer = CreateThreadpoolTimer(&Count, &runs, &environment);
  SubmitThreadpoolWork(work);
  SetThreadpoolTimer(timer, &kAtOnce, 0, 0);
  WaitForThreadpoolWorkCallbacks(work, false);
  while (IsThreadpoolTimerSet(timer)) Sleep(1);
  WaitForThreadpoolTimerCallbacks(timer, false);
  CloseThreadpoolWork(work);
  CloseThreadpoolTimer(timer);
  CloseThreadpool(pool);
  ReleaseThreadpoolThreads();
  return runs.load() == 2 ? "" : "runs: " + std::to_string(runs.load());
}

// A child forked while the parent's timer thread and the idle workers of its pool sleep has
// none of those threads: the unload's wait there must not wait for them, and the child's own
// pools and timers still work. A wait that hangs ends the child by its alarm. (The fork comes
// once they all sleep, as any fork must: a lock held at that moment stays held in the child.)
TEST(ThreadPoolFork, AForkedChildForgetsTheParentsThreads) {
  PTP_POOL pool = CreateThreadpool(nullptr);
  ASSERT_NE(pool, nullptr);
  TP_CALLBACK_ENVIRON environment;
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  std::atomic<int> never{0};
  PTP_TIMER armed = CreateThreadpoolTimer(&Count, &never, &environment);
  SetThreadpoolTimer(armed, &kInAnHour, 0, 0);
  ASSERT_TRUE(SetThreadpoolThreadMinimum(pool, 2));
  const auto* emulated = reinterpret_cast<Emu::Pool*>(pool);
  ASSERT_TRUE(ZTest::WaitUntil([&] { return emulated->Info().idle == 2; }));
  ASSERT_TRUE(ZTest::WaitUntil(OtherThreadsStayAsleep)) << "a thread of the pool or the timer stays awake";

  auto body = []() -> std::string {
    alarm(20);
    ReleaseThreadpoolThreads();
    return RunOwnPoolAndRelease();
  };
  EXPECT_ISOLATED(body);

  CloseThreadpoolTimer(armed);
  CloseThreadpool(pool);
  EXPECT_EQ(RunOwnPoolAndRelease(), "") << "the parent's pools after the fork";
}

}  // namespace
}  // namespace Platform
