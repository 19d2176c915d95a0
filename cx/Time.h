#pragma once
#include <cstdint>

namespace CX::Util {

// A local calendar time, as the log lines print it.
class Time {
 public:
  Time() = default;
  virtual ~Time() = default;

  // The system's local time now.
  static Time Now();

  uint32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t millisecond = 0;
  uint32_t dayOfWeek = 0;  // 0 is Sunday
};

}  // namespace CX::Util
