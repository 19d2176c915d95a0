#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "cx/WideString.h"
#include "paths/FileCacheTypes.h"
#include "paths/IDiscovery.h"
#include "sdk/ITask.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z {
class IObjectManager;
}  // namespace Z

namespace Z::Paths {
class IShortNames;
class IVolumeDesignators;
}  // namespace Z::Paths

namespace Z::FileCache {

// Everything a discovery is started with.
struct DiscoveryArgs {
  IObjectManager* manager = nullptr;  // not counted: the plug-in's owner
  FileCallback fileCallback = nullptr;
  void* fileContext = nullptr;
  EventCallback eventCallback = nullptr;
  void* eventContext = nullptr;
  const char* name = nullptr;
  uint64_t id = 0;
  uint32_t reportFlags = 0;
  uint32_t priority = 0;
};

// The task's and the discovery's Cancel differ (the executor's stop always cancels, a host only
// a walk under way), so each interface reaches its own.
class TaskPart : public TaskExecutor::ITask {
 public:
  uint32_t Cancel() final { return CancelTask(); }
  virtual uint32_t CancelTask() = 0;
};
class DiscoveryPart : public IDiscovery {
 public:
  uint32_t Cancel() final { return CancelDiscovery(); }
  virtual uint32_t CancelDiscovery() = 0;
};

// One volume discovery: a single run on the task executor that walks its roots (or every fixed
// drive), makes sure the property cache holds every image met, and reports to the handlers and
// the callbacks. Made only by the file cache plug-in.
class Task final : public Object<Task, TaskPart, DiscoveryPart> {
 public:
  static constexpr const char* kClassId = "Z.FileCache.Task";
  using RootList = std::vector<WString, ZMem::STLAlloc<WString, 1>>;

  Task(const DiscoveryArgs& args, RootList roots);
  ~Task() override;

  uint32_t Run() override;
  // The executor's stop: the flag whatever the state.
  uint32_t CancelTask() override;
  bool IsLongRunning() override { return true; }
  uint32_t GetPriority() override { return priority_; }
  uint32_t GetDueTime() override { return 0; }
  uint32_t GetPeriod() override { return 0; }
  uint32_t GetWindowLength() override { return 0; }

  uint32_t CancelDiscovery() override;
  uint32_t Pause() override;
  uint32_t Resume() override;
  uint32_t GetState() override { return state_.load(std::memory_order_relaxed); }

  const Statistics& Stats() const { return statistics_; }
  const RootList& Roots() const { return roots_; }

 private:
  // A walk's end by the cancel flag.
  static constexpr uint32_t kWalkCancelled = 29;

  struct Volume {
    uint32_t fileSystem = 0;
    uint64_t journalId = 0;
    uint8_t guid[16] = {};
  };

  uint32_t ScanVolume(const WString& root);
  uint32_t Walk(const WString& path, uint32_t depth, const Volume& volume);
  void ProcessFile(const WString& path, const char16_t* shortName, uint64_t size, const Volume& volume);
  void WaitWhilePaused();
  // A byte test at each checkpoint; false when the walk is to stop.
  bool Checkpoint();
  void UpdateElapsed();
  void Count(uint32_t type, uint64_t size, bool cached);
  void RaiseEvent(uint32_t event);
  bool Cancelling() const { return cancel_.load(std::memory_order_relaxed); }
  bool Pausing() const { return pause_.load(std::memory_order_relaxed); }

  Paths::IShortNames* shortNames_ = nullptr;
  Paths::IVolumeDesignators* designators_ = nullptr;
  RootList roots_;
  IObjectManager* manager_;
  FileCallback fileCallback_;
  void* fileContext_;
  EventCallback eventCallback_;
  void* eventContext_;
  String name_;
  uint64_t id_;
  uint32_t reportFlags_;
  Statistics statistics_{};
  int64_t frequency_ = 0;
  int64_t startCounter_ = 0;
  uint32_t priority_;
  // Set from any thread, read by the walk without a lock.
  std::atomic<uint32_t> state_{kCreated};
  std::atomic<bool> pause_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace Z::FileCache
