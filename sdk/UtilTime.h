#pragma once
#include <cstdint>

#include "sdk/IPlugin.h"
#include "sdk/IUtilTime.h"
#include "sdk/Object.h"

namespace Z::Util {

// The time service, started among the first plug-ins so that later ones can find it. It has
// no state; its plug-in phases do nothing.
class Time final : public Object<Time, ITime, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.Util.Time";

  static constexpr uint64_t kEpochOffset = 11644473600000;  // ms from 1601 to 1970
  static constexpr uint64_t kFileTimeUnit = 10000;          // 100 ns units per ms
  static constexpr int64_t kMinute = 60000;                 // ms per minute of bias

  Time();
  ~Time() override;

  uint32_t LocalToUTC(uint64_t time, uint64_t* utc) override;
  uint32_t ToFileTime(uint64_t time, uint64_t* fileTime) override;
  uint32_t FromFileTime(uint64_t fileTime, uint64_t* time) override;
  uint32_t FromSystemTime(const TimeFields* fields, uint64_t* time) override;
  uint32_t ToSystemTime(uint64_t time, TimeFields* fields) override;

  uint32_t Start() override { return 0; }
  uint32_t Stop() override { return 0; }
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }
};

}  // namespace Z::Util
