#include "sdk/UtilTime.h"

#include "cx/Logger.h"
#include "platform/Time.h"
#include "sdk/ClassRegistry.h"

namespace Z::Util {
namespace {

constexpr const char* kTag = "Z.Util.Time";

const SDK::ClassRegistration kRegistration{Time::kClassId, &Time::Factory};

}  // namespace

Time::Time() { CX_LOG(CX::Log::kDebug, kTag, "Time::Time"); }

Time::~Time() { CX_LOG(CX::Log::kDebug, kTag, "Time::~Time"); }

// UTC = local + bias. A zone without daylight time still has its base bias; only a zone that
// cannot be read leaves the time as it is.
uint32_t Time::LocalToUTC(uint64_t time, uint64_t* utc) {
  Platform::DYNAMIC_TIME_ZONE_INFORMATION zone{};
  int64_t bias = 0;
  switch (Platform::GetDynamicTimeZoneInformation(&zone)) {
    case Platform::kTimeZoneIdUnknown:
    case Platform::kTimeZoneIdStandard:
      bias = int64_t{zone.Bias} + int64_t{zone.StandardBias};
      break;
    case Platform::kTimeZoneIdDaylight:
      bias = int64_t{zone.Bias} + int64_t{zone.DaylightBias};
      break;
    default:
      *utc = time;
      return 0;
  }
  *utc = time + static_cast<uint64_t>(bias * kMinute);
  return 0;
}

uint32_t Time::ToFileTime(uint64_t time, uint64_t* fileTime) {
  *fileTime = (time + kEpochOffset) * kFileTimeUnit;
  return 0;
}

// Unsigned, so a file time before 1970 gives a negative count.
uint32_t Time::FromFileTime(uint64_t fileTime, uint64_t* time) {
  *time = fileTime / kFileTimeUnit - kEpochOffset;
  return 0;
}

// The system checks the fields; its day of the week is not read.
uint32_t Time::FromSystemTime(const TimeFields* fields, uint64_t* time) {
  const Platform::SYSTEMTIME system{fields->year,   fields->month,  0,
                                    fields->day,    fields->hour,   fields->minute,
                                    fields->second, fields->milliseconds};
  Platform::FILETIME fileTime{};
  if (!Platform::SystemTimeToFileTime(&system, &fileTime)) return 16;
  const auto units = static_cast<int64_t>(Platform::FileTimeValue(fileTime));
  *time = static_cast<uint64_t>(units / static_cast<int64_t>(kFileTimeUnit)) - kEpochOffset;
  return 0;
}

// No zone is applied: a UTC time gives UTC fields.
uint32_t Time::ToSystemTime(uint64_t time, TimeFields* fields) {
  const Platform::FILETIME fileTime = Platform::MakeFileTime((time + kEpochOffset) * kFileTimeUnit);
  Platform::SYSTEMTIME system{};
  if (!Platform::FileTimeToSystemTime(&fileTime, &system)) return 16;
  *fields = TimeFields{system.wYear,   system.wMonth,  system.wDay,         system.wHour,
                       system.wMinute, system.wSecond, system.wMilliseconds};
  return 0;
}

}  // namespace Z::Util
