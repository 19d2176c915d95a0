/*
 * Reads the system clocks and converts between calendar fields, file times and the local time
 * zone. Calendar conversions go through a day count from 1970, shifted by a fixed number of days
 * to the 1601 origin of file times. Local time and zone queries first call RefreshZone, so that
 * the C library's zone rules match the current TZ. The zone query samples those rules across the
 * year to find the daylight transitions. Tick and performance counters use the monotonic clock, so
 * setting the wall clock does not move them.
 */
#include "platform/Time.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/LastError.h"

namespace Platform {
namespace {

// 369 years of 365 days plus 89 leap days: 134685 + 89.
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMillisecond = 10000;
constexpr int64_t kSecondsPerDay = 86400;
// From this value on, the conversion to int64_t in FileTimeToSystemTime would turn negative.
constexpr uint64_t kFirstRefusedFileTime = uint64_t{1} << 63;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // January and February count as months of the previous year. The year then starts in March and a
  // leap day falls at its very end, where it shifts no other month.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are lowered first to round down to their
  // 400-year era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Days before the month, counted from March: March gives 2 / 5 = 0, April 155 / 5 = 31, May 308
  // / 5 = 61.
  const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4 and the day of the era 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The date of a day counted from 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460 is the leap day closing the fourth
  // year: 1460 - 1 = 1459 gives year 3, where a plain division would give 4.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of DaysFromCivil: day 30 gives 152 / 153 = 0 (March), day 31 gives
  // 157 / 153 = 1 (April). Results 10 and 11 are January and February, which belong to the next
  // calendar year.
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<uint32_t>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<uint32_t>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2);
}

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

SYSTEMTIME FromTm(const tm& fields, uint32_t milliseconds) {
  SYSTEMTIME time;
  time.wYear = static_cast<uint16_t>(fields.tm_year + 1900);
  time.wMonth = static_cast<uint16_t>(fields.tm_mon + 1);
  time.wDayOfWeek = static_cast<uint16_t>(fields.tm_wday);
  time.wDay = static_cast<uint16_t>(fields.tm_mday);
  time.wHour = static_cast<uint16_t>(fields.tm_hour);
  time.wMinute = static_cast<uint16_t>(fields.tm_min);
  time.wSecond = static_cast<uint16_t>(fields.tm_sec);
  time.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return time;
}

timespec Now(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return now;
}

// The zone's state at one instant, as the C library's rules for TZ give it.
struct ZoneAt {
  bool daylight;
  long offsetSeconds;  // east of UTC
  // Points at text owned by the C library; CopyName copies it out for the caller.
  const char* name;
};

ZoneAt ZoneAtTime(time_t instant) {
  tm fields;
  localtime_r(&instant, &fields);
  return ZoneAt{fields.tm_isdst > 0, fields.tm_gmtoff, fields.tm_zone};
}

// The first second after `from` at which daylight time is as at `to` (which differs from `from`).
time_t FindTransition(time_t from, time_t to) {
  // Bisection: `from` stays on the old side and `to` on the new one until they are adjacent. A
  // week of 604800 seconds takes about 20 steps. It assumes a single change within the range.
  const bool target = ZoneAtTime(to).daylight;
  while (to - from > 1) {
    const time_t middle = from + (to - from) / 2;
    if (ZoneAtTime(middle).daylight == target) to = middle; else from = middle;
  }
  return to;
}

void CopyName(const char* name, char16_t* out, size_t capacity) {
  size_t i = 0;
  // Stops one short of the capacity to leave room for the terminator; a null name gives an empty
  // string. The unsigned cast keeps bytes above 127 from being sign-extended.
  for (; name != nullptr && name[i] != '\0' && i + 1 < capacity; ++i) {
    out[i] = static_cast<unsigned char>(name[i]);
  }
  out[i] = 0;
}

// The local wall-clock time of an instant at the given offset, as a transition date.
SYSTEMTIME WallTime(time_t instant, long offsetSeconds) {
  // The offset is added by hand and read back as UTC, so the zone's rules are not applied a second
  // time.
  const time_t shifted = instant + offsetSeconds;
  tm fields;
  gmtime_r(&shifted, &fields);
  return FromTm(fields, 0);
}

// Re-reads the zone only when TZ changed: tzset itself stats the zone file on every call, which
// would dominate every local-time read of the logger. Like Windows, a change of the system's
// zone file is seen by the next process, not this one.
void RefreshZone() {
  static std::mutex mutex;
  static std::string seen;
  static bool initialised = false;
  std::lock_guard<std::mutex> lock(mutex);
  const char* tz = std::getenv("TZ");
  const bool set = tz != nullptr;
  // The flag is needed for the first call: with TZ unset, the empty `seen` would already look like
  // a match and tzset would be skipped. The comparison starts at 1 to step over the mark.
  if (initialised && set == !seen.empty() && (!set || seen.compare(1, std::string::npos, tz) == 0)) {
    return;
  }
  // A leading mark tells "TZ empty" apart from "TZ unset".
  seen = set ? std::string("=") + tz : std::string();
  initialised = true;
  tzset();
}

}  // namespace

void GetSystemTime(SYSTEMTIME* time) {
  const timespec now = Now(CLOCK_REALTIME);
  tm fields;
  gmtime_r(&now.tv_sec, &fields);
  *time = FromTm(fields, static_cast<uint32_t>(now.tv_nsec / 1000000));
}

// The zone first: localtime_r alone need not notice a changed TZ.
void GetLocalTime(SYSTEMTIME* time) {
  RefreshZone();
  const timespec now = Now(CLOCK_REALTIME);
  tm fields;
  localtime_r(&now.tv_sec, &fields);
  *time = FromTm(fields, static_cast<uint32_t>(now.tv_nsec / 1000000));
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  const timespec now = Now(CLOCK_REALTIME);
  const int64_t seconds = now.tv_sec + kDaysFrom1601To1970 * kSecondsPerDay;
  *time = MakeFileTime(static_cast<uint64_t>(seconds * kUnitsPerSecond + now.tv_nsec / 100));
}

bool SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const SYSTEMTIME& t = *systemTime;
  // The month is tested before DaysInMonth uses it as an index. The upper year limit keeps the
  // result below 2^63, so FileTimeToSystemTime accepts it.
  const bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 &&
                     t.wDay >= 1 && t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 &&
                     t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
  if (!valid) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
  // For 1601-01-02 00:00:01.500, days is 1 and seconds 86401, which gives 864010000000 + 5000000
  // units.
  const int64_t seconds = days * kSecondsPerDay + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
  *fileTime = MakeFileTime(static_cast<uint64_t>(seconds * kUnitsPerSecond + t.wMilliseconds * kUnitsPerMillisecond));
  return true;
}

bool FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr || FileTimeValue(*fileTime) >= kFirstRefusedFileTime) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Anything finer than a millisecond is dropped, as SYSTEMTIME has no field for it.
  const int64_t milliseconds = static_cast<int64_t>(FileTimeValue(*fileTime)) / kUnitsPerMillisecond;
  const int64_t days = milliseconds / (kSecondsPerDay * 1000);
  const int64_t inDay = milliseconds % (kSecondsPerDay * 1000);
  int64_t year = 0;
  uint32_t month = 0, day = 0;
  CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
  SYSTEMTIME& t = *systemTime;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  t.wDay = static_cast<uint16_t>(day);
  t.wHour = static_cast<uint16_t>(inDay / 3600000);
  t.wMinute = static_cast<uint16_t>(inDay / 60000 % 60);
  t.wSecond = static_cast<uint16_t>(inDay / 1000 % 60);
  t.wMilliseconds = static_cast<uint16_t>(inDay % 1000);
  return true;
}

// Probes this year week by week for daylight time, then pins each transition to the second.
uint32_t GetDynamicTimeZoneInformation(DYNAMIC_TIME_ZONE_INFORMATION* information) {
  if (information == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return kTimeZoneIdInvalid;
  }
  RefreshZone();
  DYNAMIC_TIME_ZONE_INFORMATION& info = *information;
  std::memset(&info, 0, sizeof info);
  const time_t now = Now(CLOCK_REALTIME).tv_sec;
  const ZoneAt current = ZoneAtTime(now);
  tm today;
  localtime_r(&now, &today);
  const time_t yearStart = static_cast<time_t>(DaysFromCivil(today.tm_year + 1900, 1, 1) * kSecondsPerDay);
  const time_t yearEnd = static_cast<time_t>(DaysFromCivil(today.tm_year + 1901, 1, 1) * kSecondsPerDay);

  // Both start as the current state; the probe loop replaces the one not in force now when it
  // meets it.
  ZoneAt standard = current, daylight = current;
  bool hasStandard = !current.daylight, hasDaylight = current.daylight;
  time_t toDaylight = 0, toStandard = 0;
  ZoneAt previous = ZoneAtTime(yearStart);
  for (time_t probe = yearStart; probe < yearEnd;) {
    // The last step is cut short at the year's end. Two changes within one week would cancel out
    // and go unnoticed.
    const time_t next = probe + 7 * kSecondsPerDay < yearEnd ? probe + 7 * kSecondsPerDay : yearEnd;
    const ZoneAt at = ZoneAtTime(next);
    if (at.daylight != previous.daylight) {
      const time_t transition = FindTransition(probe, next);
      (at.daylight ? toDaylight : toStandard) = transition;
    }
    if (at.daylight && !hasDaylight) daylight = at, hasDaylight = true;
    if (!at.daylight && !hasStandard) standard = at, hasStandard = true;
    previous = at;
    probe = next;
  }

  const char* key = std::getenv("TZ");
  if (key != nullptr && key[0] == ':') ++key;
  CopyName(key != nullptr && key[0] != '\0' ? key : standard.name, info.TimeZoneKeyName, 128);
  CopyName(standard.name, info.StandardName, 32);
  // The sign flips because Bias is added to local time to reach UTC: an offset of 3600 seconds
  // east gives -60.
  info.Bias = static_cast<int32_t>(-standard.offsetSeconds / 60);
  if (!hasDaylight || !hasStandard) {
    CopyName(standard.name, info.DaylightName, 32);
    return kTimeZoneIdUnknown;
  }
  CopyName(daylight.name, info.DaylightName, 32);
  info.DaylightBias = static_cast<int32_t>(-(daylight.offsetSeconds - standard.offsetSeconds) / 60);
  // Each date uses the offset in force just before the change, as clocks then show it. With
  // offsets of 3600 and 7200, a return to standard time at 01:00 UTC is given as 03:00, and a
  // start of daylight time at 01:00 UTC as 02:00.
  if (toStandard != 0) info.StandardDate = WallTime(toStandard, daylight.offsetSeconds);
  if (toDaylight != 0) info.DaylightDate = WallTime(toDaylight, standard.offsetSeconds);
  return current.daylight ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
}

uint64_t GetTickCount64() {
  const timespec now = Now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool QueryPerformanceCounter(int64_t* count) {
  // Fails without setting the last error, unlike the calendar calls above.
  if (count == nullptr) return false;
  const timespec now = Now(CLOCK_MONOTONIC);
  *count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  *frequency = 1000000000;
  return true;
}

}  // namespace Platform
