// A host that loads the kit, has the task executor run work items and timers, stops the SDK
// and unloads the kit at once, round after round. The pool's workers are still on their way
// out when the unload starts: none may be left in the kit's code, nor any thread of it behind.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/Entry.h"
#include "sdk/HostObject.h"
#include "sdk/IEventHandler.h"
#include "sdk/IObjectManager.h"
#include "sdk/ISDK.h"
#include "sdk/ITask.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "tests/support/Isolated.h"
#include "tests/support/WaitUntil.h"

namespace {

constexpr int kRounds = 40;

class CountingTask final : public Z::HostObject<CountingTask, Z::TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "Test.CountingTask";
  CountingTask(uint32_t due, uint32_t period) : due_(due), period_(period) {}

  uint32_t Run() override {
    runs.fetch_add(1);
    return 0;
  }
  uint32_t Cancel() override { return 0; }
  bool IsLongRunning() override { return false; }
  uint32_t GetPriority() override { return 1; }
  uint32_t GetDueTime() override { return due_; }
  uint32_t GetPeriod() override { return period_; }
  uint32_t GetWindowLength() override { return 0; }

  std::atomic<int> runs{0};

 private:
  const uint32_t due_;
  const uint32_t period_;
};

// The host's plug-in, through whose owner it reaches the task executor.
class Anchor final : public Z::HostObject<Anchor, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Test.Anchor";
  uint32_t OnEvent(Z::IObject*) override { return 0; }
};

template <typename T>
struct Released {
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using Held = std::unique_ptr<T, Released<T>>;

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// Starts the SDK with the task executor, lets one-shot work, a delayed one-shot and two
// periodic timers run, stops the SDK while the periodic ones still fire, and releases it all.
std::string RunTasks(Z::GetObjectFn entry) {
  Z::IObject* object = entry("Z.SDK.SDK");
  if (object == nullptr) return "no SDK";
  Held<Z::SDK::ISDK> sdk(Z::QueryInterface<Z::SDK::ISDK>(object));
  object->Release();
  Held<Anchor> anchor(new Anchor());
  const Z::SDK::PluginEntry plugins[] = {{nullptr, "Z.TaskExecutor.TaskExecutor", nullptr},
                                         {anchor.get(), nullptr, nullptr}};
  if (const uint32_t status = sdk->StartList(plugins, 2); status != 0) return "start: " + std::to_string(status);

  // Due time and period of each task, in milliseconds.
  const std::pair<uint32_t, uint32_t> timings[] = {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 1}, {0, 2}};
  std::vector<Held<CountingTask>> tasks;
  for (const auto& [due, period] : timings) tasks.emplace_back(new CountingTask(due, period));
  {
    Held<Z::TaskExecutor::ITaskExecutor> executor(
        Z::GetInterface<Z::TaskExecutor::ITaskExecutor>(anchor->GetOwner()));
    if (executor == nullptr) return "no task executor";
    for (const auto& task : tasks) {
      if (const uint32_t status = executor->AddTask(task.get()); status != 0) return "add: " + std::to_string(status);
    }
  }
  const bool ran = ZTest::WaitUntil([&] {
    for (const auto& task : tasks) {
      if (task->runs.load() < (task->GetPeriod() == 0 ? 1 : 2)) return false;
    }
    return true;
  });
  const uint32_t stopped = sdk->Stop();
  if (!ran) return "not every task ran";
  return stopped == 0 ? "" : "stop: " + std::to_string(stopped);
}

std::string LoadRunAndUnload(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return dlerror();
  auto entry = reinterpret_cast<Z::GetObjectFn>(dlsym(library, Z::kEntryName));
  const std::string problem = entry != nullptr ? RunTasks(entry) : "no entry";
  dlclose(library);
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return "the kit stayed loaded, so its unload was not tried";
  }
  return problem;
}

// In a child process, whose only thread at first is the test's.
TEST(KitUnload, RightAfterStopLeavesNoThreadOfTheKitBehind) {
  auto body = []() -> std::string {
    const std::string path = std::string(ZSDK_OUT_DIR) + "/libzsdk.so";
    const size_t before = ThreadCount();
    for (int round = 0; round < kRounds; ++round) {
      if (std::string problem = LoadRunAndUnload(path); !problem.empty()) {
        return "round " + std::to_string(round) + ": " + problem;
      }
    }
    if (!ZTest::WaitUntil([&] { return ThreadCount() <= before; })) {
      return std::to_string(ThreadCount() - before) + " threads left after " + std::to_string(kRounds) + " unloads";
    }
    return "";
  };
  EXPECT_ISOLATED(body);
}

}  // namespace
