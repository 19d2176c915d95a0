#pragma once
// A task object for the task executor's tests: its timing is chosen by the test, it counts its
// runs and cancels, and it can run a hook of the test's in either.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sdk/ITask.h"
#include "sdk/Object.h"

namespace ZTest {

struct TaskTiming {
  uint32_t due = 0;
  // GetPeriod answers these in turn and then keeps the last one.
  std::vector<uint32_t> periods{0};
  uint32_t window = 0;
  uint32_t priority = 1;
  bool longRunning = false;
};

class TestTask final : public Z::Object<TestTask, Z::TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "Z.Test.Task";

  explicit TestTask(TaskTiming timing = {}) : timing_(std::move(timing)) {}

  uint32_t Run() override {
    runs.fetch_add(1);
    if (onRun) onRun();
    return runResult;
  }
  uint32_t Cancel() override {
    cancels.fetch_add(1);
    if (onCancel) onCancel();
    return 0;
  }
  bool IsLongRunning() override { return timing_.longRunning; }
  uint32_t GetPriority() override { return timing_.priority; }
  uint32_t GetDueTime() override { return timing_.due; }
  uint32_t GetPeriod() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t at = periodReads_ < timing_.periods.size() ? periodReads_ : timing_.periods.size() - 1;
    ++periodReads_;
    return timing_.periods[at];
  }
  uint32_t GetWindowLength() override { return timing_.window; }

  // References held by others than the caller's one.
  uint32_t OtherReferences() {
    const uint32_t count = AddRef();
    Release();
    return count - 2;
  }

  std::atomic<int32_t> runs{0};
  std::atomic<int32_t> cancels{0};
  uint32_t runResult = 0;
  // Set before the task is added; they run on pool threads (onCancel under the executor's lock).
  std::function<void()> onRun;
  std::function<void()> onCancel;

 private:
  TaskTiming timing_;
  std::mutex mutex_;
  size_t periodReads_ = 0;
};

}  // namespace ZTest
