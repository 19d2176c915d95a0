/*
 * Copies the system's local clock reading field by field into a Time, widening each 16-bit value
 * to 32 bits.
 */
#include "cx/Time.h"

#include "platform/Time.h"

namespace CX::Util {

Time Time::Now() {
  Platform::SYSTEMTIME now{};
  Platform::GetLocalTime(&now);
  Time t;
  t.year = now.wYear;
  t.month = now.wMonth;
  t.day = now.wDay;
  t.hour = now.wHour;
  t.minute = now.wMinute;
  t.second = now.wSecond;
  t.millisecond = now.wMilliseconds;
  t.dayOfWeek = now.wDayOfWeek;
  return t;
}

}  // namespace CX::Util
