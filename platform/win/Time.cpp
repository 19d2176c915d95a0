#include "platform/Time.h"

#include "platform/win/Win32.h"

namespace Platform {

static_assert(sizeof(::SYSTEMTIME) == sizeof(SYSTEMTIME));
static_assert(sizeof(::FILETIME) == sizeof(FILETIME));
static_assert(sizeof(::DYNAMIC_TIME_ZONE_INFORMATION) == sizeof(DYNAMIC_TIME_ZONE_INFORMATION));
static_assert(offsetof(::DYNAMIC_TIME_ZONE_INFORMATION, DynamicDaylightTimeDisabled) ==
              offsetof(DYNAMIC_TIME_ZONE_INFORMATION, DynamicDaylightTimeDisabled));

void GetSystemTime(SYSTEMTIME* time) { ::GetSystemTime(reinterpret_cast<::SYSTEMTIME*>(time)); }

void GetLocalTime(SYSTEMTIME* time) { ::GetLocalTime(reinterpret_cast<::SYSTEMTIME*>(time)); }

void GetSystemTimeAsFileTime(FILETIME* time) { ::GetSystemTimeAsFileTime(reinterpret_cast<::FILETIME*>(time)); }

bool SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (systemTime == nullptr || fileTime == nullptr) {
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

uint32_t GetDynamicTimeZoneInformation(DYNAMIC_TIME_ZONE_INFORMATION* information) {
  if (information == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kTimeZoneIdInvalid;
  }
  return ::GetDynamicTimeZoneInformation(reinterpret_cast<::DYNAMIC_TIME_ZONE_INFORMATION*>(information));
}

uint64_t GetTickCount64() { return ::GetTickCount64(); }

bool QueryPerformanceCounter(int64_t* count) {
  if (count == nullptr) return false;
  LARGE_INTEGER value{};
  if (!::QueryPerformanceCounter(&value)) return false;
  *count = value.QuadPart;
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return false;
  LARGE_INTEGER value{};
  if (!::QueryPerformanceFrequency(&value)) return false;
  *frequency = value.QuadPart;
  return true;
}

}  // namespace Platform
