#include "sdk/TaskExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "sdk/ClassRegistry.h"
#include "sdk/ITask.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/sdk/TestObjects.h"
#include "tests/sdk/TestTask.h"
#include "tests/support/WaitUntil.h"
#if !defined(_WIN32)
#  include "platform/emu/Pool.h"
#  include "platform/emu/ThreadMode.h"
#endif

namespace {

using Z::TaskExecutor::ITaskExecutor;
using Z::TaskExecutor::TaskExecutor;
using ZTest::TaskTiming;
using ZTest::TestTask;
using ZTest::WaitUntil;

constexpr uint32_t kHour = 3600000;

class TaskExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = Z::LiveObjectBytes();
    Z::IObject* made = Z::SDK::ClassRegistry::Instance().Create(TaskExecutor::kClassId);
    ASSERT_NE(made, nullptr);
    executor_ = static_cast<TaskExecutor*>(made);
  }
  void TearDown() override {
    executor_->Stop();
    executor_->Release();
    for (TestTask* task : tasks_) task->Release();
    EXPECT_EQ(Z::LiveObjectBytes(), liveBefore_);
  }

  TestTask* MakeTask(TaskTiming timing = {}) {
    TestTask* task = TestTask::Make(nullptr, std::move(timing));
    tasks_.push_back(task);
    return task;
  }

  // Every message logged so far, in order.
  std::vector<std::string> Messages() const { return log_.Messages(); }
  bool Logged(const std::string& message) const {
    const std::vector<std::string> messages = Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  size_t CountLogged(const std::string& message) const {
    const std::vector<std::string> messages = Messages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
  }
  // The context address of the n-th task added, as the "Added" line gives it.
  std::string AddedContext(size_t n = 0) const {
    size_t seen = 0;
    for (const std::string& message : Messages()) {
      if (message.rfind("Added context(", 0) != 0) continue;
      if (seen++ != n) continue;
      const size_t open = message.find('(') + 1;
      return message.substr(open, message.find(')') - open);
    }
    return "?";
  }
  // The messages that start with `prefix`, in order.
  std::vector<std::string> MessagesStarting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& message : Messages()) {
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }

  ZTest::LogCapture log_;
  TaskExecutor* executor_ = nullptr;
  std::vector<TestTask*> tasks_;
  int32_t liveBefore_ = 0;
};

// The class is made by id and answers its two interfaces, in the listed order.
TEST_F(TaskExecutorTest, IsMadeByClassIdAndOffersItsInterfaces) {
  EXPECT_STREQ(executor_->GetClassId(), "Z.TaskExecutor.TaskExecutor");
  EXPECT_TRUE(executor_->Supports("Z.TaskExecutor.ITaskExecutor"));
  EXPECT_TRUE(executor_->Supports("Z.IPlugin"));
  EXPECT_FALSE(executor_->Supports("Z.TaskExecutor.ITask"));
  auto* plugin = Z::QueryInterface<Z::IPlugin>(executor_);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->Start(), 0u);
  EXPECT_EQ(plugin->PostStart(), 0u);
  EXPECT_EQ(plugin->PreStop(), 0u);
  EXPECT_EQ(plugin->PostStop(), 0u);
  plugin->Release();
  EXPECT_EQ(Messages().front(), "TaskExecutor::TaskExecutor");
}

TEST_F(TaskExecutorTest, OptionStartsAtTwoAndKeepsWhatIsSet) {
  EXPECT_EQ(executor_->GetOption(), 2u);
  EXPECT_EQ(executor_->SetOption(7), 0u);
  EXPECT_EQ(executor_->GetOption(), 7u);
  EXPECT_EQ(executor_->SetOption(0xFFFFFFFF), 0u);
  EXPECT_EQ(executor_->GetOption(), 0xFFFFFFFFu);
}

// Without a pool (before PreStart, after Stop) a task is refused and nothing is kept or logged.
TEST_F(TaskExecutorTest, RefusesTasksWithoutAPool) {
  TestTask* task = MakeTask();
  auto* tasks = Z::QueryInterface<ITaskExecutor>(executor_);
  ASSERT_NE(tasks, nullptr);
  const size_t before = Messages().size();
  EXPECT_EQ(tasks->AddTask(task), 18u);
  EXPECT_EQ(Messages().size(), before);
  EXPECT_EQ(task->OtherReferences(), 0u);

  executor_->PreStart();
  executor_->Stop();
  EXPECT_EQ(tasks->AddTask(task), 18u);
  EXPECT_EQ(task->OtherReferences(), 0u);
  EXPECT_EQ(task->runs.load(), 0);
  tasks->Release();
}

// An object without the task interface is refused with 16 and receives no reference.
TEST_F(TaskExecutorTest, RefusesObjectsWithoutTheTaskInterface) {
  executor_->PreStart();
  ZTest::Plain* plain = ZTest::Plain::Make(nullptr);
  EXPECT_EQ(executor_->AddTask(plain), 16u);
  EXPECT_EQ(executor_->AddTask(nullptr), 16u);
  EXPECT_EQ(plain->AddRef(), 2u);
  plain->Release();
  plain->Release();
}

// Due time and period 0: a work item runs the task once, then the context and its reference go.
TEST_F(TaskExecutorTest, WorkItemRunsOnceAndReleasesItsContext) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{0, {0}, 30});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  ASSERT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
  EXPECT_EQ(task->runs.load(), 1);

  const std::string context = AddedContext();
  const std::vector<std::string> expected = {
      "Added context(" + context + ") task(Z.Test.Task) due(0) period(0) wl(30)",
      "WorkCallback context(" + context + ")",
      "WorkCallback start context(" + context + ") task(Z.Test.Task)",
      "WorkCallback end context(" + context + ") task(Z.Test.Task)",
      "WorkCallback close worker and release context(" + context + ") task(Z.Test.Task)",
  };
  // The callback may log before AddTask's own line, so that line is looked for on its own.
  EXPECT_EQ(MessagesStarting("WorkCallback"), std::vector<std::string>(expected.begin() + 1, expected.end()));
  EXPECT_TRUE(Logged(expected[0]));

  executor_->Stop();
  EXPECT_TRUE(Logged("Stop contexts(0)"));
  EXPECT_EQ(task->cancels.load(), 0);
  EXPECT_EQ(task->runs.load(), 1);
}

// A zero due time with a period is a timer that fires at once (long before its hour-long
// period), and a short period repeats it until Stop, which cancels and releases it.
TEST_F(TaskExecutorTest, TimerWithZeroDueTimeRunsAtOnceAndThenRepeatedly) {
  executor_->PreStart();
  TestTask* hourly = MakeTask(TaskTiming{0, {kHour}, 5});
  TestTask* often = MakeTask(TaskTiming{0, {2}});
  ASSERT_EQ(executor_->AddTask(hourly), 0u);
  ASSERT_EQ(executor_->AddTask(often), 0u);
  EXPECT_TRUE(Logged("Added context(" + AddedContext(0) + ") task(Z.Test.Task) due(0) period(3600000) wl(5)"));
  ASSERT_TRUE(WaitUntil([&] { return hourly->runs.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return often->runs.load() >= 3; }));
  // Only the context's reference stays once the run has ended.
  EXPECT_TRUE(WaitUntil([&] { return hourly->OtherReferences() == 1; }));

  executor_->Stop();
  EXPECT_EQ(hourly->runs.load(), 1);
  EXPECT_EQ(hourly->cancels.load(), 1);
  EXPECT_EQ(often->cancels.load(), 1);
  EXPECT_EQ(hourly->OtherReferences(), 0u);
  EXPECT_EQ(often->OtherReferences(), 0u);
  EXPECT_TRUE(Logged("Stop contexts(2)"));
  const int32_t runsAtStop = often->runs.load();
  for (const std::string& context : {AddedContext(0), AddedContext(1)}) {
    EXPECT_TRUE(Logged("Stopping task(Z.Test.Task) context(" + context + ")"));
    EXPECT_TRUE(Logged("Releasing task(Z.Test.Task) context(" + context + ")"));
    EXPECT_TRUE(Logged("CleanupCallback context(" + context + ")"));
  }
  EXPECT_TRUE(Logged("CloseThreadpoolCleanupGroupMembers start"));
  EXPECT_TRUE(Logged("CloseThreadpoolCleanupGroupMembers end"));

  // A timer left armed by Stop would go on firing every 2 ms. A witness timer of the same
  // period on another executor runs through the same timer queue: by its fifth run, a left-over
  // timer would have fired as well.
  Z::IObject* other = Z::SDK::ClassRegistry::Instance().Create(TaskExecutor::kClassId);
  ASSERT_NE(other, nullptr);
  auto* witnessExecutor = static_cast<TaskExecutor*>(other);
  witnessExecutor->PreStart();
  TestTask* witness = MakeTask(TaskTiming{0, {2}});
  ASSERT_EQ(witnessExecutor->AddTask(witness), 0u);
  EXPECT_TRUE(WaitUntil([&] { return witness->runs.load() >= 5; }));
  witnessExecutor->Stop();
  witnessExecutor->Release();
  EXPECT_EQ(often->runs.load(), runsAtStop);
  EXPECT_EQ(hourly->runs.load(), 1);
}

// A delayed one-shot runs once, then its timer closes and the context is released before Stop.
TEST_F(TaskExecutorTest, DelayedTaskRunsOnceThenReleasesItsContext) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{20, {0}});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  ASSERT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
  EXPECT_EQ(task->runs.load(), 1);
  const std::string context = AddedContext();
  EXPECT_TRUE(Logged("Added context(" + context + ") task(Z.Test.Task) due(20) period(0) wl(0)"));
  const std::vector<std::string> expected = {
      "TimerCallback context(" + context + ")",
      "TimerCallback start context(" + context + ") task(Z.Test.Task)",
      "TimerCallback end context(" + context + ") task(Z.Test.Task) stop(false)",
      "TimerCallback close timer and release context(" + context + ") task(Z.Test.Task) stop(false)",
  };
  EXPECT_EQ(MessagesStarting("TimerCallback"), expected);
  executor_->Stop();
  EXPECT_TRUE(Logged("Stop contexts(0)"));
  EXPECT_EQ(task->cancels.load(), 0);
}

// The period is asked when the timer is set and after every run: 0 after a run ends the task.
TEST_F(TaskExecutorTest, PeriodThatReadsZeroAfterARunEndsThePeriodicTask) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{0, {kHour, 0}});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  ASSERT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
  EXPECT_EQ(task->runs.load(), 1);
  const std::string context = AddedContext();
  EXPECT_TRUE(
      Logged("TimerCallback close timer and release context(" + context + ") task(Z.Test.Task) stop(false)"));
  executor_->Stop();
  EXPECT_TRUE(Logged("Stop contexts(0)"));
  EXPECT_EQ(task->cancels.load(), 0);
  EXPECT_EQ(task->runs.load(), 1);
}

// A failing run does not stop the timer.
TEST_F(TaskExecutorTest, FailingRunKeepsItsTimer) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{1, {2}});
  task->runResult = 23;
  ASSERT_EQ(executor_->AddTask(task), 0u);
  ASSERT_TRUE(WaitUntil([&] { return task->runs.load() >= 3; }));
  EXPECT_GE(task->OtherReferences(), 1u);
  EXPECT_TRUE(MessagesStarting("TimerCallback close").empty());
}

// The longest due time is accepted; Stop cancels the task that never ran.
TEST_F(TaskExecutorTest, LongestDueTimeIsAcceptedAndCancelledByStop) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{0xFFFFFFFF, {0}});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  EXPECT_TRUE(Logged("Added context(" + AddedContext() + ") task(Z.Test.Task) due(4294967295) period(0) wl(0)"));
  executor_->Stop();
  EXPECT_EQ(task->runs.load(), 0);
  EXPECT_EQ(task->cancels.load(), 1);
  EXPECT_EQ(task->OtherReferences(), 0u);
  EXPECT_TRUE(Logged("CleanupCallback context(" + AddedContext() + ")"));
}

// With every pool thread busy a new work item stays queued; Stop cancels it, drops its run and
// releases it, and its Run is never called.
TEST_F(TaskExecutorTest, StopWithAQueuedWorkItemCancelsItWithoutRunningIt) {
  executor_->PreStart();
  const uint32_t threads = 2 * Platform::GetActiveProcessorCount(Platform::kAllProcessorGroups);
  std::atomic<uint32_t> busy{0};
  std::atomic<bool> release{false};
  for (uint32_t i = 0; i < threads; ++i) {
    TestTask* blocker = MakeTask();
    blocker->onRun = [&] {
      busy.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    ASSERT_EQ(executor_->AddTask(blocker), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return busy.load() == threads; }));
  TestTask* queued = MakeTask();
  ASSERT_EQ(executor_->AddTask(queued), 0u);
  const std::string context = AddedContext(threads);

  // The blockers may go only once the queued run has been dropped.
  std::thread releaser([&] {
    WaitUntil([&] { return Logged("CleanupCallback context(" + context + ")"); });
    release.store(true);
  });
  executor_->Stop();
  releaser.join();

  EXPECT_EQ(queued->runs.load(), 0);
  EXPECT_EQ(queued->cancels.load(), 1);
  EXPECT_EQ(queued->OtherReferences(), 0u);
  EXPECT_TRUE(Logged("Stopping task(Z.Test.Task) context(" + context + ")"));
  EXPECT_TRUE(Logged("Releasing task(Z.Test.Task) context(" + context + ")"));
  EXPECT_TRUE(Logged("Stop contexts(1)"));
  EXPECT_EQ(CountLogged("WorkCallback context(" + context + ")"), 0u);
}

// A timer that fires once Stop has set the stop flag logs it and does not run the task.
TEST_F(TaskExecutorTest, TimerFiringAfterTheStopFlagDoesNotRun) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{0, {1}});
  std::string firing;
  // Cancel comes after the flag is set; it lets Stop go on once the timer has fired again.
  task->onCancel = [&] {
    const size_t before = CountLogged(firing);
    WaitUntil([&] { return CountLogged(firing) > before; });
  };
  ASSERT_EQ(executor_->AddTask(task), 0u);
  const std::string context = AddedContext();
  firing = "TimerCallback context(" + context + ")";
  ASSERT_TRUE(WaitUntil([&] { return task->runs.load() >= 1; }));
  executor_->Stop();
  EXPECT_TRUE(Logged("TimerCallback context(" + context + ") task(Z.Test.Task) stop(true)"));
  EXPECT_EQ(task->OtherReferences(), 0u);
}

// A second Stop, and Abort after it, find nothing left and only count the contexts.
TEST_F(TaskExecutorTest, SecondStopAndAbortFindNothingLeft) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{kHour, {0}});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  EXPECT_EQ(executor_->Stop(), 0u);
  EXPECT_TRUE(Logged("Stop contexts(1)"));
  for (int round = 0; round < 2; ++round) {
    const size_t before = Messages().size();
    EXPECT_EQ(round == 0 ? executor_->Stop() : executor_->Abort(23, "Z.Other", 2), 0u);
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()),
              std::vector<std::string>{"Stop contexts(0)"});
  }
  EXPECT_EQ(task->cancels.load(), 1);
}

// Abort runs Stop: queued tasks are cancelled and released, and tasks are refused afterwards.
TEST_F(TaskExecutorTest, AbortStopsTheExecutor) {
  executor_->PreStart();
  TestTask* task = MakeTask(TaskTiming{kHour, {kHour}});
  ASSERT_EQ(executor_->AddTask(task), 0u);
  EXPECT_EQ(executor_->Abort(23, "Z.Other", 1), 0u);
  EXPECT_EQ(task->cancels.load(), 1);
  EXPECT_EQ(task->OtherReferences(), 0u);
  EXPECT_EQ(executor_->AddTask(task), 18u);
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
// A priority-0 task runs in background mode, only for its run; a long-running one tells the
// pool so for its callback.
TEST_F(TaskExecutorTest, PriorityAndLongRunningShapeTheRun) {
  executor_->PreStart();
  struct Case {
    uint32_t priority;
    bool longRunning;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{0, true}, Case{5, false}}) {
    TaskTiming timing;
    timing.priority = c.priority;
    timing.longRunning = c.longRunning;
    TestTask* task = MakeTask(timing);
    std::atomic<bool> background{false};
    std::atomic<bool> announced{false};
    task->onRun = [&] {
      background = Platform::Emu::InBackgroundMode();
      Platform::Emu::CallbackInstance* current = Platform::Emu::Pool::Current();
      announced = current != nullptr && current->longRunning;
    };
    ASSERT_EQ(executor_->AddTask(task), 0u);
    ASSERT_TRUE(WaitUntil([&] { return task->OtherReferences() == 0; }));
    EXPECT_EQ(background.load(), c.priority == 0) << c.priority;
    EXPECT_EQ(announced.load(), c.longRunning) << c.priority;
  }
}

// After a background run the pool thread is back in normal mode for the next task.
TEST_F(TaskExecutorTest, BackgroundModeEndsWithTheRun) {
  executor_->PreStart();
  TaskTiming quiet;
  quiet.priority = 0;
  for (int i = 0; i < 20; ++i) {
    TestTask* low = MakeTask(quiet);
    ASSERT_EQ(executor_->AddTask(low), 0u);
    ASSERT_TRUE(WaitUntil([&] { return low->OtherReferences() == 0; }));
    TestTask* normal = MakeTask();
    std::atomic<bool> background{true};
    normal->onRun = [&] { background = Platform::Emu::InBackgroundMode(); };
    ASSERT_EQ(executor_->AddTask(normal), 0u);
    ASSERT_TRUE(WaitUntil([&] { return normal->OtherReferences() == 0; }));
    EXPECT_FALSE(background.load());
  }
}
#endif

}  // namespace
