#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/ClassRegistry.h"
#include "sdk/ObjectBlock.h"
#include "sdk/TaskExecutor.h"
#include "tests/sdk/TestTask.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/WindowsSkip.h"

namespace {

using Z::TaskExecutor::TaskExecutor;
using ZTest::TaskTiming;
using ZTest::TestTask;
using ZTest::WaitUntil;

constexpr uint32_t kHour = 3600000;

class TaskExecutorConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    executor_ = static_cast<TaskExecutor*>(Z::SDK::ClassRegistry::Instance().Create(TaskExecutor::kClassId));
    ASSERT_NE(executor_, nullptr);
    executor_->PreStart();
  }
  void TearDown() override {
    executor_->Stop();
    executor_->Release();
    for (TestTask* task : tasks_) task->Release();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  // Safe from any thread.
  TestTask* MakeTask(TaskTiming timing = {}) {
    TestTask* task = TestTask::Make(nullptr, std::move(timing));
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(task);
    return task;
  }

  TaskExecutor* executor_ = nullptr;
  std::mutex mutex_;
  std::vector<TestTask*> tasks_;
  int32_t liveBefore_ = 0;
};

// Threads keep adding one-shot, delayed and periodic tasks while Stop runs: each accepted task
// runs at most once per fire or is cancelled, all of them lose the executor's references, and
// once Stop has begun refusing, every later add gets 18.
TEST_F(TaskExecutorConcurrencyTest, TasksAddedFromManyThreadsWhileStopRuns) {
  ZSDK_SKIP_ON_WINDOWS(
      "Wine's thread pool deadlocks here now and then: closing a cleanup group's members takes its "
      "timer-queue lock under the group's, while its timer thread and a worker hold the other two of a cycle");
  constexpr int kThreads = 8;
  struct Added {
    TestTask* task;
    bool oneShot;
  };
  std::vector<std::vector<Added>> accepted(kThreads);
  std::atomic<int> adds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        TaskTiming timing;
        switch (i % 4) {
          case 0: break;                                   // work item
          case 1: timing = TaskTiming{0, {1}}; break;      // periodic, at once
          case 2: timing = TaskTiming{1, {0}}; break;      // delayed one-shot
          default: timing = TaskTiming{kHour, {0}}; break; // never due
        }
        TestTask* task = MakeTask(timing);
        const uint32_t status = executor_->AddTask(task);
        adds.fetch_add(1);
        if (status == 18) return;
        EXPECT_EQ(status, 0u);
        accepted[t].push_back(Added{task, i % 4 == 0 || i % 4 == 2});
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return adds.load() > 400; }));
  EXPECT_EQ(executor_->Stop(), 0u);
  for (std::thread& thread : threads) thread.join();

  for (const auto& list : accepted) {
    for (const Added& added : list) {
      EXPECT_EQ(added.task->OtherReferences(), 0u);
      EXPECT_LE(added.task->cancels.load(), 1);
      if (added.oneShot) {
        EXPECT_LE(added.task->runs.load(), 1);
        EXPECT_GE(added.task->runs.load() + added.task->cancels.load(), 1);
      }
    }
  }
  EXPECT_EQ(executor_->AddTask(MakeTask()), 18u);
}

// A run that adds the next task, and calls the executor otherwise, is not under its lock: a
// chain of tasks each adding the next runs to its end.
TEST_F(TaskExecutorConcurrencyTest, TaskAddsAnotherTaskFromItsRun) {
  constexpr int kChain = 200;
  std::vector<TestTask*> chain;
  for (int i = 0; i < kChain; ++i) chain.push_back(MakeTask(i % 2 == 0 ? TaskTiming{} : TaskTiming{1, {0}}));
  for (int i = 0; i + 1 < kChain; ++i) {
    TestTask* next = chain[i + 1];
    // The option is bumped before the next task exists: bumped after, the next run could read
    // it first and one increment would be lost.
    chain[i]->onRun = [this, next] {
      executor_->SetOption(executor_->GetOption() + 1);
      EXPECT_EQ(executor_->AddTask(next), 0u);
    };
  }
  ASSERT_EQ(executor_->AddTask(chain[0]), 0u);
  ASSERT_TRUE(WaitUntil([&] { return chain.back()->runs.load() == 1; }));
  for (TestTask* task : chain) {
    EXPECT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
    EXPECT_EQ(task->runs.load(), 1);
  }
  EXPECT_EQ(executor_->GetOption(), 2u + kChain - 1);
}

// Runs of one periodic timer overlap, and the period then reads 0 in both: the task ends once,
// later fires of the stopped timer find nothing to run, and nothing is released twice.
TEST_F(TaskExecutorConcurrencyTest, OverlappingRunsOfAPeriodicTimerEndItOnce) {
  for (int round = 0; round < 20; ++round) {
    TestTask* task = MakeTask(TaskTiming{0, {1, 0}});
    std::atomic<bool> first{true};
    // The first run waits for a second one to start beside it.
    task->onRun = [task, &first] {
      if (first.exchange(false)) WaitUntil([task] { return task->runs.load() >= 2; });
    };
    ASSERT_EQ(executor_->AddTask(task), 0u);
    ASSERT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
    EXPECT_GE(task->runs.load(), 2);
  }
}

// Stop waits for runs in progress: once it returns no task is inside Run, and Cancel has
// told each long run to end.
TEST_F(TaskExecutorConcurrencyTest, StopWaitsForRunsInProgress) {
  ZSDK_SKIP_ON_WINDOWS(
      "Wine's thread pool deadlocks here now and then: closing a cleanup group's members takes its "
      "timer-queue lock under the group's, while its timer thread and a worker hold the other two of a cycle");
  std::atomic<int> inside{0};
  std::atomic<bool> cancelled{false};
  for (int i = 0; i < 6; ++i) {
    TestTask* task = MakeTask(i % 2 == 0 ? TaskTiming{} : TaskTiming{0, {1}});
    task->onRun = [&] {
      inside.fetch_add(1);
      while (!cancelled.load()) std::this_thread::yield();
      inside.fetch_sub(1);
    };
    task->onCancel = [&] { cancelled.store(true); };
    ASSERT_EQ(executor_->AddTask(task), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return inside.load() >= 2; }));
  EXPECT_EQ(executor_->Stop(), 0u);
  EXPECT_EQ(inside.load(), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  for (TestTask* task : tasks_) EXPECT_EQ(task->OtherReferences(), 0u);
}

}  // namespace
