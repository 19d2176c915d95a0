/*
 * Exercises TaskCAT directly and through a real executor. Run returns 0 even when its callback
 * fails, so the outcome has to be read from the log: the fixture lowers the level to debug, adds a
 * recording output, and Logged searches its lines. An executor exists only in tests that call
 * Executor(), and it is stopped before the task is released.
 */
#include "providers/TaskCAT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cx/Logger.h"
#include "sdk/ClassRegistry.h"
#include "sdk/TaskExecutor.h"
#include "tests/support/RecordingOutput.h"
#include "tests/support/WaitUntil.h"

namespace {

using Z::PropsProvider::TaskCAT;

class TaskCATTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CX::Log::Logger::Instance().level.load();
    output_ = new TestSupport::RecordingOutput();
    CX::Log::Logger::Instance().AddOutput(output_, [](CX::Log::IOutput* o) { delete o; });
    CX::Log::Logger::Instance().level = CX::Log::kDebug;
    task_ = TaskCAT::Make(nullptr);
    ASSERT_NE(task_, nullptr);
  }
  void TearDown() override {
    if (executor_ != nullptr) {
      executor_->Stop();
      executor_->Release();
    }
    task_->Release();
    // Also frees `output_`, through the deleter given to AddOutput, so Logged must not be called
    // after this.
    CX::Log::Logger::Instance().RemoveOutputs();
    CX::Log::Logger::Instance().level = saved_;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& written : output_->Lines())
      if (written.find(line) != std::string::npos) return true;
    return false;
  }
  // Meant for one call per test, as each call creates an executor and overwrites `executor_`, the
  // only one TearDown stops.
  Z::TaskExecutor::TaskExecutor& Executor() {
    executor_ = static_cast<Z::TaskExecutor::TaskExecutor*>(
        Z::SDK::ClassRegistry::Instance().Create(Z::TaskExecutor::TaskExecutor::kClassId));
    EXPECT_EQ(executor_->PreStart(), 0u);
    EXPECT_EQ(executor_->Start(), 0u);
    return *executor_;
  }

  TaskCAT* task_ = nullptr;
  Z::TaskExecutor::TaskExecutor* executor_ = nullptr;
  TestSupport::RecordingOutput* output_ = nullptr;
  uint32_t saved_ = 0;
};

TEST_F(TaskCATTest, AnUnconfiguredTaskDoesNothingAndSaysSo) {
  EXPECT_EQ(task_->Run(), 0u);
  EXPECT_EQ(task_->Cancel(), 0u);
  EXPECT_TRUE(Logged("Run aborted - task not configured correctly"));
  EXPECT_TRUE(Logged("Stop aborted - task not configured correctly"));
  EXPECT_TRUE(task_->IsLongRunning());
  EXPECT_EQ(task_->GetPeriod(), 0u);
  EXPECT_EQ(task_->GetWindowLength(), 0u);
}

TEST_F(TaskCATTest, RunsOnceOnTheExecutorAndLogsTheOutcome) {
  std::atomic<int> runs{0};
  // Returns 0 the first time and 7 afterwards, so a single Setup serves the successful run on the
  // executor and the failing one called directly below.
  task_->Setup(1, 0, [&runs] { return ++runs == 1 ? 0u : 7u; }, [] {});
  EXPECT_TRUE(Logged("Setup priority(1) duetime(0)"));
  EXPECT_EQ(task_->GetPriority(), 1u);
  EXPECT_EQ(task_->GetDueTime(), 0u);
  ASSERT_EQ(Executor().AddTask(task_), 0u);
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Logged("Run successful"); }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(task_->Run(), 0u);  // a failing run is only logged
  EXPECT_TRUE(Logged("Run error(7)"));
}

TEST_F(TaskCATTest, TheExecutorsStopEndsARunningUpdate) {
  std::atomic<bool> running{false}, stopRequested{false};
  task_->Setup(0, 0,
               [&] {
                 running = true;
                 EXPECT_TRUE(ZTest::WaitUntil([&] { return stopRequested.load(); }));
                 return 29u;
               },
               [&] { stopRequested = true; });
  ASSERT_EQ(Executor().AddTask(task_), 0u);
  // Without this wait, Stop could arrive before the callback had begun and there would be no
  // running update to end.
  ASSERT_TRUE(ZTest::WaitUntil([&] { return running.load(); }));
  executor_->Stop();
  // The callback returns 29 once the stop callback has set `stopRequested`. Waiting for the log
  // line also keeps both flags, captured by reference, in scope until the run is over.
  EXPECT_TRUE(ZTest::WaitUntil([&] { return Logged("Run error(29)"); }));
  EXPECT_TRUE(Logged("Stop"));
}

}  // namespace
