#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Profiler {

// The profiler's time source. Nothing is measured: the probes answer false, the fetches 20.
class ITime : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Profiler.ITime";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual bool Probe1() = 0;
  // Would hand out a block of samples that FreeBuffer returns; 20 (not implemented).
  virtual uint32_t Fetch1(void** buffer, uint64_t* size) = 0;
  virtual bool Probe2() = 0;
  virtual uint32_t Fetch2(void** buffer, uint64_t* size) = 0;
  // Frees a block of the process heap; null is allowed.
  virtual void FreeBuffer(void* buffer) = 0;
};

}  // namespace Z::Profiler
