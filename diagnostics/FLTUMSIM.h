#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cx/Thread.h"
#include "cx/WideString.h"
#include "diagnostics/IFLTUMSIM.h"
#include "diagnostics/SimulatorTask.h"
#include "hub/IQB.h"
#include "platform/Synchronization.h"
#include "policy/IConfigUpdater.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"
#include "sdk/STLAlloc.h"

namespace Z::Debug {
class ITimeTravel;
}  // namespace Z::Debug

namespace Z::QB {

class IOperationManager;

// The driver simulator "Z.QB.FLTUMSIM": stands in the driver plug-in's place and replays one
// session of a ztt.db recording into the operation hub, one thread per recorded thread, with
// the recorded pauses (optionally shortened). Its driver link answers without a driver.
class FLTUMSIM final : public Object<FLTUMSIM, IPlugin, IQB, IFLTUMSIM, Policy::IConfigUpdater> {
 public:
  static constexpr const char* kClassId = "Z.QB.FLTUMSIM";
  static constexpr uint32_t kConfigCount = 15;
  // The driver plug-in's configuration keys, which the simulator takes and keeps unused.
  static const char* const kConfigKeys[kConfigCount];

  // Called before each recorded pause of a task thread with its recorded thread id and the
  // pause in microseconds; answering false skips the wait itself. Set it before Run.
  using PauseHook = bool (*)(void* context, uint32_t threadId, uint64_t microseconds);

  // One recorded thread of the session being replayed, with its tasks in time order.
  struct ThreadInfo {
    uint32_t threadId = 0;
    uint32_t speed = 1;
    String uid;
    IOperationManager* hub = nullptr;
    IObjectManager* manager = nullptr;
    std::vector<Simulator::ITask*, ZMem::STLAlloc<Simulator::ITask*, ZMem::kStl>> tasks;
  };

  static IObject* Create(IObject* outer) { return Make(outer); }

  FLTUMSIM();
  ~FLTUMSIM() override;

  // Kept from the class's own table; both answer 20.
  virtual uint32_t Reserved1() { return 20; }
  virtual uint32_t Reserved2() { return 20; }

  // IPlugin: Start binds the hub and the recorder (3 without the recorder), Stop ends any
  // replay and unbinds; the other phases do nothing.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // IQB: no driver behind it. Option 152 (the driver's start time) reads 0; the rest answer 20.
  void* Alloc(uint32_t) override { return nullptr; }
  uint32_t Free(void*) override { return 20; }
  uint32_t GetOption(uint32_t number, uint64_t* value) override;
  uint32_t SetOption(uint32_t, uint64_t) override { return 20; }
  uint32_t SendData(uint32_t, const void*, uint32_t) override { return 20; }
  uint32_t QueryDriverInfo(uint32_t, const void*, uint32_t, void*, uint32_t) override { return 20; }
  uint32_t GetScanObjectHandle(const uint64_t*, uint32_t, uint8_t, uint8_t*) override { return 20; }
  uint32_t ReleaseScanObjectHandle(uint32_t, uint8_t, const uint8_t*) override { return 20; }
  uint32_t QueryScanObjectName(const uint64_t*, WChar**) override { return 20; }
  uint32_t SendFileHandle(const WChar*, uint8_t, uint32_t) override { return 20; }
  uint32_t GetDosName(const WChar*, WChar*, uint32_t) override { return 20; }
  const PortLibrary* GetPortTable() override { return nullptr; }
  uint32_t QueryOperationList(OperationListCallback, void*) override { return 20; }
  uint32_t QueryNotificationList(OperationListCallback, void*) override { return 20; }

  uint32_t Run(const char* sessionUid, uint32_t speed) override;

  // Each key's integer member of an object, else 1. Always 0.
  uint32_t UpdateConfig(const IValue* config) override;

  // Waits until the replay has ended and lets its thread go; 18 when no replay is held. For
  // hosts and tests that replay a recording to its end. A Stop on another thread meanwhile
  // cuts the replay short, and the wait returns once it has ended.
  uint32_t WaitForReplay();

  int64_t ConfigValue(uint32_t index) const;
  void SetPauseHook(PauseHook hook, void* context);
  bool StopRequested() const { return stop_.load(); }
  // The smallest task time of the last loading; all ones before it.
  uint64_t StartTime() const { return startTime_; }
  // The thread infos of the last Run; read them only while no replay runs.
  const std::vector<ThreadInfo, ZMem::STLAlloc<ThreadInfo, ZMem::kStl>>& ThreadInfos() const { return threads_; }

 private:
  uint32_t FindFirstSession(String& uid);
  uint32_t LoadThreadInfos(const char* sessionUid, uint32_t speed);
  void Simulate();
  uint32_t LoadTasks();
  // Counts the rows read and those skipped.
  uint32_t LoadKind(Simulator::TaskKind kind, uint64_t& rows, uint64_t& skipped);
  uint32_t RunTaskThreads();
  void RunThread(ThreadInfo& info);
  // A recorded pause: false when a stop request ended it or came before it.
  bool Pause(uint32_t threadId, uint64_t microseconds);
  void ClearTasks();
  void RequestStop();

  std::atomic<int64_t> config_[kConfigCount];
  IOperationManager* hub_ = nullptr;
  Debug::ITimeTravel* recorder_ = nullptr;
  std::vector<ThreadInfo, ZMem::STLAlloc<ThreadInfo, ZMem::kStl>> threads_;
  std::atomic<bool> stop_{false};
  Platform::SRWLOCK wakeLock_;
  Platform::CONDITION_VARIABLE wakeUp_;
  uint64_t startTime_ = ~uint64_t{0};
  // The simulation thread and whether it is held, under their own lock: Run, WaitForReplay
  // and Stop may come from different threads.
  Platform::SRWLOCK replayLock_;
  CX::Sys::Thread simulation_;
  bool simulationHeld_ = false;
  PauseHook pauseHook_ = nullptr;
  void* pauseContext_ = nullptr;
};

}  // namespace Z::QB
