#pragma once
#include <cstdint>

#include "sdk/IProfilerTime.h"
#include "sdk/SingletonObject.h"

namespace Z::Profiler {

// The process-wide profiler time object; only the exported entry makes it.
class Time final : public SingletonObject<Time, ITime> {
 public:
  static constexpr const char* kClassId = "Z.Profiler.Time";

  bool Probe1() override;
  uint32_t Fetch1(void** buffer, uint64_t* size) override;
  bool Probe2() override;
  uint32_t Fetch2(void** buffer, uint64_t* size) override;
  void FreeBuffer(void* buffer) override;
};

}  // namespace Z::Profiler
