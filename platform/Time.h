#pragma once
#include <cstdint>

// Clocks and calendar conversions in the shape of the Windows calls.
namespace Platform {

// A calendar time; the day of the week counts from Sunday (0).
struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// 100-nanosecond units since 1601-01-01 00:00 UTC, in two halves.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

// The zone in force: UTC = local time + Bias (+ StandardBias or DaylightBias), in minutes. The
// dates say when this year's transitions happen, in local time; zero without daylight time.
struct DYNAMIC_TIME_ZONE_INFORMATION {
  int32_t Bias;
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
  char16_t TimeZoneKeyName[128];
  bool DynamicDaylightTimeDisabled;
};

inline constexpr uint32_t kTimeZoneIdUnknown = 0;
inline constexpr uint32_t kTimeZoneIdStandard = 1;
inline constexpr uint32_t kTimeZoneIdDaylight = 2;
inline constexpr uint32_t kTimeZoneIdInvalid = 0xFFFFFFFF;

inline uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// The time of day with milliseconds, in UTC and in the zone that TZ names.
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
// False with 87 for fields outside year 1601-30827, month 1-12, the month's days, hour < 24,
// minute < 60, second < 60, milliseconds < 1000. The day of the week is not read.
bool SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// False with 87 from 2^63 on.
bool FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// kTimeZoneIdStandard or kTimeZoneIdDaylight for the one in force now, kTimeZoneIdUnknown for a
// zone without daylight time.
uint32_t GetDynamicTimeZoneInformation(DYNAMIC_TIME_ZONE_INFORMATION* information);

// Milliseconds of a monotonic clock.
uint64_t GetTickCount64();
// A monotonic count of nanoseconds; the frequency is 10^9.
bool QueryPerformanceCounter(int64_t* count);
bool QueryPerformanceFrequency(int64_t* frequency);

}  // namespace Platform
