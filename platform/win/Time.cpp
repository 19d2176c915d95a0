/*
 * Reads the system's clocks and time zone and converts between calendar and file times. The kit's
 * records have the same layout as the system's, so they are filled in place through casts, which
 * the assertions below guard. Calendar times are range-checked before conversion, and performance
 * counter values pass through a local so that output is written only on success.
 */
#include "platform/Time.h"

#include "platform/win/Win32.h"

namespace Platform {
namespace {

// By the Gregorian rule 1900 is not a leap year, while 2000 and 2024 are.
bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table. February 2024 gives 29; February 2023
  // gives kDays[1], 28.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The ranges Windows documents; some systems take more, and the kit relies on these.
bool Representable(const SYSTEMTIME& t) {
  // The month is tested before the day, so that DaysInMonth is not reached with a month outside
  // its table. The day of the week is not looked at.
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

}  // namespace

static_assert(sizeof(::SYSTEMTIME) == sizeof(SYSTEMTIME));
static_assert(sizeof(::FILETIME) == sizeof(FILETIME));
static_assert(sizeof(::DYNAMIC_TIME_ZONE_INFORMATION) == sizeof(DYNAMIC_TIME_ZONE_INFORMATION));
// Equal sizes alone would not reveal a shifted field, so the position of this one is pinned as
// well.
static_assert(offsetof(::DYNAMIC_TIME_ZONE_INFORMATION, DynamicDaylightTimeDisabled) ==
              offsetof(DYNAMIC_TIME_ZONE_INFORMATION, DynamicDaylightTimeDisabled));

void GetSystemTime(SYSTEMTIME* time) { ::GetSystemTime(reinterpret_cast<::SYSTEMTIME*>(time)); }

void GetLocalTime(SYSTEMTIME* time) { ::GetLocalTime(reinterpret_cast<::SYSTEMTIME*>(time)); }

void GetSystemTimeAsFileTime(FILETIME* time) { ::GetSystemTimeAsFileTime(reinterpret_cast<::FILETIME*>(time)); }

bool SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  // The null tests must stay ahead of Representable, which takes the record by reference.
  if (systemTime == nullptr || fileTime == nullptr || !Representable(*systemTime)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::SystemTimeToFileTime(reinterpret_cast<const ::SYSTEMTIME*>(systemTime),
                                        reinterpret_cast<::FILETIME*>(fileTime)));
}

bool FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Win::Ok(::FileTimeToSystemTime(reinterpret_cast<const ::FILETIME*>(fileTime),
                                        reinterpret_cast<::SYSTEMTIME*>(systemTime)));
}

// Success gives the id for unknown, standard or daylight time. Unknown is zero and not a failure,
// so compare with kTimeZoneIdInvalid.
uint32_t GetDynamicTimeZoneInformation(DYNAMIC_TIME_ZONE_INFORMATION* information) {
  if (information == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kTimeZoneIdInvalid;
  }
  return ::GetDynamicTimeZoneInformation(reinterpret_cast<::DYNAMIC_TIME_ZONE_INFORMATION*>(information));
}

// Milliseconds since the system started, advancing in steps of roughly 10 to 16 ms, so short
// intervals need QueryPerformanceCounter.
uint64_t GetTickCount64() { return ::GetTickCount64(); }

bool QueryPerformanceCounter(int64_t* count) {
  // Null gives false without setting the last error.
  if (count == nullptr) return false;
  LARGE_INTEGER value{};
  if (!::QueryPerformanceCounter(&value)) return false;
  *count = value.QuadPart;
  return true;
}

// The frequency is fixed at system start, so one reading can be kept. At 10,000,000 per second, a
// counter difference of 25,000 is 2.5 ms.
bool QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  LARGE_INTEGER value{};
  if (!::QueryPerformanceFrequency(&value)) return false;
  *frequency = value.QuadPart;
  return true;
}

}  // namespace Platform
