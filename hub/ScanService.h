#pragma once
// The scan service of the port client: the driver's five scan ports, read through overlapped
// requests kept pending on two completion ports, served by W normal worker threads and two
// low-priority ones in background mode. Every message goes to the scan callback, and its
// answer back to the driver.
#include <atomic>
#include <cstdint>

#include "hub/PortBuffer.h"
#include "hub/PortLibrary.h"

namespace Z::QB {

class ScanService {
 public:
  static ScanService& Instance();

  // Called by the library's Init, last Uninit and SetOption(24580) with the state record's
  // transitions around them.
  uint32_t Start();
  void Stop();
  // Drops the ports at once and lets the workers end by themselves; what stays is freed by Stop.
  void DisconnectNow();

  // The worker's scan-object slot (null when the worker has none).
  ScanObjectAnswer* Slot(uint32_t worker, bool lowPriority) const;

 private:
  enum PortIndex : uint32_t { kFile, kFileLow, kRegistry, kImage, kProcess, kPortCount };

  ScanService() = default;
  static uint32_t WorkerMain(void* lowPriority);
  void RunWorker(bool lowPriority);
  void Handle(PortRecord& port, PortBuffer& buffer, uint32_t transferred, uint32_t worker);
  uint32_t ConnectPort(PortIndex index);
  void ClosePorts();
  void EndWorkers();
  void FreeAll();

  PortRecord ports_[kPortCount];
  std::atomic<Platform::HANDLE> mainPort_{nullptr};
  std::atomic<Platform::HANDLE> lowPort_{nullptr};
  std::atomic<Platform::HANDLE> allStarted_{nullptr};
  Platform::HANDLE* normalThreads_ = nullptr;
  uint32_t normalThreadCount_ = 0;
  Platform::HANDLE lowThreads_[2] = {};
  uint32_t lowThreadCount_ = 0;
  std::atomic<uint32_t> normalStarted_{0};
  std::atomic<uint32_t> lowStarted_{0};
  std::atomic<uint32_t> workers_{0};  // W of this start
  std::atomic<ScanObjectAnswer*> normalSlots_{nullptr};
  std::atomic<ScanObjectAnswer*> lowSlots_{nullptr};
};

}  // namespace Z::QB
