#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Util {

// The kit's broken-down time. Unlike the system's, it has no day of the week.
struct TimeFields {
  uint16_t year;
  uint16_t month;  // 1 to 12
  uint16_t day;    // of the month
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// Conversions between kit time (milliseconds since 1970-01-01 00:00 UTC, signed, carried in a
// u64) and the system's forms. Arithmetic wraps; only the broken-down forms check a range.
class ITime : public IInterface {
 public:
  // Spelled as components have always looked it up.
  static constexpr const char* kInterfaceId = "Z.Util.Itime";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // A local time to UTC with the zone's bias in force now, whatever date it falls on. 0.
  virtual uint32_t LocalToUTC(uint64_t time, uint64_t* utc) = 0;
  // To 100-nanosecond units since 1601. 0.
  virtual uint32_t ToFileTime(uint64_t time, uint64_t* fileTime) = 0;
  // The part below a millisecond is dropped. 0.
  virtual uint32_t FromFileTime(uint64_t fileTime, uint64_t* time) = 0;
  // 16 when the fields do not form a time the system can convert; the result is untouched.
  virtual uint32_t FromSystemTime(const TimeFields* fields, uint64_t* time) = 0;
  // UTC fields; 16 for a time beyond the system's range, the fields untouched.
  virtual uint32_t ToSystemTime(uint64_t time, TimeFields* fields) = 0;
};

}  // namespace Z::Util
