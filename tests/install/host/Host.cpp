// A small host: links libzsdk.so, starts the SDK with the task executor and a plug-in of its
// own, has the plug-in run one task through the executor, and stops.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sdk/Entry.h"
#include "sdk/HostObject.h"
#include "sdk/IObjectManager.h"
#include "sdk/IPlugin.h"
#include "sdk/ISDK.h"
#include "sdk/ITask.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"

namespace {

// Run increments this while main polls it from its own loop, so the count is atomic and neither
// side needs a lock.
std::atomic<int> gRuns{0};

class Task final : public Z::HostObject<Task, Z::TaskExecutor::ITask> {
 public:
  static constexpr const char* kClassId = "InstallHost.Task";
  uint32_t Run() override {
    gRuns.fetch_add(1);
    return 0;
  }
  uint32_t Cancel() override { return 0; }
  bool IsLongRunning() override { return false; }
  uint32_t GetPriority() override { return 1; }
  uint32_t GetDueTime() override { return 0; }
  uint32_t GetPeriod() override { return 0; }
  uint32_t GetWindowLength() override { return 0; }
};

// Hands the executor its task once every plug-in has started.
class Plugin final : public Z::HostObject<Plugin, Z::IPlugin> {
 public:
  static constexpr const char* kClassId = "InstallHost.Plugin";
  uint32_t PostStart() override {
    // The executor is found through the plug-in's owner; when the lookup gives null, PostStart
    // reports status 3 and creates no task.
    auto* executor = Z::GetInterface<Z::TaskExecutor::ITaskExecutor>(GetOwner());
    if (executor == nullptr) return 3;
    auto* task = new Task();
    const uint32_t status = executor->AddTask(task);
    // Both local references are dropped before the status goes back, whether AddTask succeeded or
    // not, so the plug-in keeps no pointer to the task.
    task->Release();
    executor->Release();
    return status;
  }
  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }
};

}  // namespace

int main() {
  Z::IObject* object = Z_GetObject("Z.SDK.SDK");
  auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
  // The queried interface holds its own reference, released at the end of main, so the first
  // pointer can go at once. It may be null here.
  if (object != nullptr) object->Release();
  if (sdk == nullptr) {
    std::printf("install host: no SDK\n");
    return 1;
  }
  auto* plugin = new Plugin();
  // The two entries show both forms: the first names a class id, the second passes a finished
  // object.
  const Z::SDK::PluginEntry plugins[] = {{nullptr, "Z.TaskExecutor.TaskExecutor", nullptr}, {plugin, nullptr, nullptr}};
  const uint32_t started = sdk->StartList(plugins, 2);
  plugin->Release();
  // Waits at least 1000 times 10 ms, about ten seconds, for the first run; after a failed start
  // the loop is skipped.
  for (int i = 0; started == 0 && gRuns.load() == 0 && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop is called only after a successful start; otherwise 0 stands in for its status and the
  // exit code depends on started alone.
  const uint32_t stopped = started == 0 ? sdk->Stop() : 0;
  sdk->Release();
  std::printf("install host: start %u, task runs %d, stop %u\n", started, gRuns.load(), stopped);
  return started == 0 && stopped == 0 && gRuns.load() == 1 ? 0 : 1;
}
