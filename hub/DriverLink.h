#pragma once
// The forwarding half of IQB (hub/IQB.h): the port client's table as the driver plug-in holds it
// between its PreStart and PostStop, and each forwarding operation over it, for the plug-in's
// IQB operations to call one for one. While no table is held
// every operation answers 21 (not ready) and Alloc and Table give null, so that a component
// that calls too early or too late gets an error instead of a crash.
#include <atomic>
#include <cstdint>

#include "hub/PortLibrary.h"

namespace Z::QB {

class DriverLink {
 public:
  static constexpr uint32_t kNotReady = 21;

  void Attach(const PortLibrary* table) { table_.store(table, std::memory_order_release); }
  void Detach() { table_.store(nullptr, std::memory_order_release); }
  const PortLibrary* Table() const { return table_.load(std::memory_order_acquire); }

  void* Alloc(uint32_t size) const;
  uint32_t Free(void* block) const;
  uint32_t GetOption(uint32_t number, uint64_t* value) const;
  uint32_t SetOption(uint32_t number, uint64_t value) const;
  uint32_t SendData(uint32_t command, const void* data, uint32_t size) const;
  uint32_t QueryDriverInfo(uint32_t command, const void* in, uint32_t inSize, void* out, uint32_t outSize) const;
  uint32_t GetScanObjectHandle(const uint64_t* objectId, uint32_t worker, uint8_t lowPriority,
                               uint8_t* answer) const;
  uint32_t ReleaseScanObjectHandle(uint32_t worker, uint8_t lowPriority, const uint8_t* answer) const;
  uint32_t QueryScanObjectName(const uint64_t* objectId, char16_t** name) const;
  uint32_t SendFileHandle(const char16_t* path, uint8_t ntPath, uint32_t value) const;
  uint32_t GetDosName(const char16_t* volumeName, char16_t* out, uint32_t outLength) const;

 private:
  std::atomic<const PortLibrary*> table_{nullptr};
};

}  // namespace Z::QB
