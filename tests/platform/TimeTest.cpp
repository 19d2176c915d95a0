/*
 * Converts instants between calendar fields and FILETIME counts, checks the time zone answers for
 * a range of POSIX TZ strings, and compares the platform's clocks with one another. The zone tests
 * share a fixture that saves TZ, lets a test replace it and puts it back, because the variable
 * belongs to the whole process. Their expected offsets and transition days are themselves computed
 * with the conversion functions, so the zone results rest on the conversions tested first.
 */
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/LastError.h"
#include "tests/support/Environment.h"
#include "tests/support/WindowsSkip.h"

namespace Platform {
namespace {

// A FILETIME counts units of 100 ns, so one minute is 60 * 10,000,000 units.
constexpr uint64_t kUnitsPerMinute = 600000000;

// The weekday comes last here so that it can be left out, although SYSTEMTIME stores it between
// month and day; the initializer below puts it back in its place.
SYSTEMTIME Fields(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                  uint16_t second = 0, uint16_t ms = 0, uint16_t dayOfWeek = 0) {
  return SYSTEMTIME{year, month, dayOfWeek, day, hour, minute, second, ms};
}

bool Same(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
         a.wMilliseconds == b.wMilliseconds;
}

TEST(TimeConversion, KnownInstantsConvertBothWays) {
  struct Case {
    SYSTEMTIME fields;  // with the day of the week FileTimeToSystemTime gives
    uint64_t fileTime;
  } cases[] = {
      {Fields(1601, 1, 1, 0, 0, 0, 0, 1), 0},
      {Fields(1970, 1, 1, 0, 0, 0, 0, 4), 116444736000000000},
      {Fields(2000, 2, 29, 12, 34, 56, 789, 2), 125963012967890000},
      {Fields(30827, 12, 31, 23, 59, 59, 999, 5), 9223149887999990000},
  };
  // Each instant goes to a count and back again. The way back must also produce the weekday, which
  // Same compares: 1 January 1970 has to return as 4, a Thursday, with Sunday as 0.
  for (const Case& c : cases) {
    FILETIME fileTime{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &fileTime)) << c.fileTime;
    EXPECT_EQ(FileTimeValue(fileTime), c.fileTime);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_TRUE(Same(back, c.fields)) << c.fileTime << " weekday " << back.wDayOfWeek;
  }
}

TEST(TimeConversion, DayOfWeekIsNotReadAndSubMillisecondsAreDropped) {
  SYSTEMTIME odd = Fields(1970, 1, 1, 0, 0, 0, 0, 9);
  FILETIME fileTime{};
  ASSERT_TRUE(SystemTimeToFileTime(&odd, &fileTime));
  EXPECT_EQ(FileTimeValue(fileTime), 116444736000000000u);
  // 9999 units are one short of a millisecond (10,000 units), so rounding to nearest would give 1
  // where truncation gives 0.
  const FILETIME fine = MakeFileTime(116444736000009999);
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(&fine, &back));
  EXPECT_EQ(back.wMilliseconds, 0);
}

TEST(TimeConversion, FieldsOutsideTheWindowsRangesAreRefusedWith87) {
  // Each entry breaks one limit: the year range 1601 to 30827, the month, the day for that month,
  // or a time field one past its end. 1900 has no 29 February because it divides by 100 but not by
  // 400, while 2000 in the accepted list does have one.
  const SYSTEMTIME refused[] = {
      Fields(1600, 12, 31), Fields(30828, 1, 1), Fields(2020, 0, 1),  Fields(2020, 13, 1),
      Fields(2020, 1, 0),   Fields(2020, 1, 32), Fields(1900, 2, 29), Fields(2021, 2, 29),
      Fields(2000, 2, 30),  Fields(2020, 4, 31), Fields(2020, 1, 1, 24), Fields(2020, 1, 1, 0, 60),
      Fields(2020, 1, 1, 0, 0, 60), Fields(2020, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& t : refused) {
    // The 77 is a marker: a refused conversion must leave the caller's output as it was, besides
    // returning false and setting the error. Clearing the last error first proves that this call
    // set it.
    FILETIME untouched = MakeFileTime(77);
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&t, &untouched)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_EQ(FileTimeValue(untouched), 77u);
  }
  const SYSTEMTIME accepted[] = {Fields(2000, 2, 29), Fields(2024, 2, 29), Fields(2020, 12, 31, 23, 59, 59, 999)};
  for (const SYSTEMTIME& t : accepted) {
    FILETIME fileTime{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &fileTime)) << t.wYear;
  }
}

TEST(TimeConversion, FileTimesFrom2To63AreRefused) {
  SYSTEMTIME last{};
  // The top bit must be clear, so 2^63 - 1 is the largest count accepted. It falls in September
  // 30828, a year SystemTimeToFileTime refuses, so this instant converts in one direction and
  // cannot be sent back.
  const FILETIME largest = MakeFileTime((uint64_t{1} << 63) - 1);
  ASSERT_TRUE(FileTimeToSystemTime(&largest, &last));
  EXPECT_TRUE(Same(last, Fields(30828, 9, 14, 2, 48, 5, 477, 4)));
  for (uint64_t value : {uint64_t{1} << 63, ~uint64_t{0}}) {
    const FILETIME beyond = MakeFileTime(value);
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&beyond, &last));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
}

// Sets TZ for one test and gives the old value back.
class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later change to the environment may invalidate the pointer
    // getenv returned. An empty optional means TZ was not set at all, which TearDown restores by
    // unsetting it.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) TestSupport::SetEnv("TZ", saved_->c_str()); else TestSupport::UnsetEnv("TZ");
  }
  static void Use(const char* zone) { TestSupport::SetEnv("TZ", zone); }

  // Local minus UTC now, in minutes, from the platform's own clocks.
  static int64_t LocalOffsetMinutes() {
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    FILETIME u, l;
    EXPECT_TRUE(SystemTimeToFileTime(&utc, &u));
    EXPECT_TRUE(SystemTimeToFileTime(&local, &l));
    // The unsigned subtraction wraps for zones west of UTC and the cast turns it back into a
    // negative number. Half a minute is then added away from zero before the truncating division:
    // at -300 minutes with the local reading 1 ms late, plain division would give -299, but with
    // the half minute it gives -300.
    const int64_t difference = static_cast<int64_t>(FileTimeValue(l) - FileTimeValue(u));
    // Round to whole minutes: the two readings are a moment apart.
    return (difference + (difference >= 0 ? 1 : -1) * int64_t{kUnitsPerMinute} / 2) / int64_t{kUnitsPerMinute};
  }

  // The day of the month of the n-th (5: last) given weekday of a month.
  static uint16_t NthWeekday(uint16_t year, uint16_t month, uint16_t weekday, int n) {
    // Keeps the latest match, so asking for the fifth in a month with four still yields the last
    // one. For October 2024 and Sunday the matches are 6, 13, 20 and 27, and n = 5 returns 27.
    uint16_t found = 0;
    int seen = 0;
    for (uint16_t day = 1; day <= 31 && seen < n; ++day) {
      SYSTEMTIME t = Fields(year, month, day);
      FILETIME f;
      // The round trip fills in the weekday, which Fields leaves at 0. A refused date means the
      // month has ended, for example on day 31 of April.
      if (!SystemTimeToFileTime(&t, &f) || !FileTimeToSystemTime(&f, &t)) break;
      if (t.wDayOfWeek != weekday) continue;
      found = day;
      ++seen;
    }
    return found;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeZone, ZonesWithoutDaylightTimeAnswerUnknownWithTheirBias) {
  ZSDK_SKIP_ON_WINDOWS("the system's time zone is set for the machine, not by TZ");
  struct Case {
    const char* zone;
    // Minutes to add to local time to reach UTC, the same sign as in a POSIX TZ string: "<+05>-5"
    // is five hours ahead of UTC and gives -300, so the measured offset is +300.
    int32_t bias;
  } cases[] = {{"UTC0", 0}, {"<+05>-5", -300}, {"<-0330>3:30", 210}};
  for (const Case& c : cases) {
    Use(c.zone);
    DYNAMIC_TIME_ZONE_INFORMATION info;
    EXPECT_EQ(GetDynamicTimeZoneInformation(&info), kTimeZoneIdUnknown) << c.zone;
    EXPECT_EQ(info.Bias, c.bias) << c.zone;
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, 0);
    EXPECT_EQ(info.DaylightDate.wMonth, 0);
    EXPECT_EQ(LocalOffsetMinutes(), -c.bias) << c.zone;
  }
}

TEST_F(TimeZone, DaylightZonesGiveBiasesTransitionsAndTheStateInForce) {
  ZSDK_SKIP_ON_WINDOWS("the system's time zone is set for the machine, not by TZ");
  SYSTEMTIME now;
  GetLocalTime(&now);
  struct Transition {
    uint16_t month, weekdayOccurrence, hour;
  };
  // In the zone strings M3.2.0 means month 3, second occurrence, weekday 0 (Sunday). A rule
  // without "/hour" changes at 2 o'clock, which is why "/3" appears just where the expected hour
  // is 3.
  struct Case {
    const char* zone;
    int32_t bias, daylightBias;
    const char16_t* standardName;
    const char16_t* daylightName;
    Transition toDaylight, toStandard;  // Sunday occurrences (5: last), local wall-clock hour
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 300, -60, u"EST", u"EDT", {3, 2, 2}, {11, 1, 2}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, u"CET", u"CEST", {3, 5, 2}, {10, 5, 3}},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, u"AEST", u"AEDT", {10, 1, 2}, {4, 1, 3}},
      {"<+0530>-5:30<+0630>,M4.1.0,M9.1.0", -330, -60, u"+0530", u"+0630", {4, 1, 2}, {9, 1, 2}},
  };
  for (const Case& c : cases) {
    Use(c.zone);
    DYNAMIC_TIME_ZONE_INFORMATION info;
    const uint32_t state = GetDynamicTimeZoneInformation(&info);
    // Which of the two is right depends on the day the test runs, so both are accepted here and
    // the measured offset decides below.
    ASSERT_TRUE(state == kTimeZoneIdStandard || state == kTimeZoneIdDaylight) << c.zone;
    EXPECT_EQ(info.Bias, c.bias) << c.zone;
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, c.daylightBias) << c.zone;
    EXPECT_EQ(std::u16string(info.StandardName), c.standardName);
    EXPECT_EQ(std::u16string(info.DaylightName), c.daylightName);
    // UTC = local + bias in force.
    const int32_t inForce = info.Bias + (state == kTimeZoneIdDaylight ? info.DaylightBias : info.StandardBias);
    // For EST5EDT in summer the bias in force is 300 - 60 = 240, so local time must measure 240
    // minutes behind UTC.
    EXPECT_EQ(LocalOffsetMinutes(), -inForce) << c.zone;

    // The dates are expected in absolute form, with the current year and a real day of the month,
    // not the yearly form with year 0 and an occurrence number in wDay.
    const auto check = [&](const SYSTEMTIME& date, const Transition& expected, const char* what) {
      EXPECT_EQ(date.wYear, now.wYear) << c.zone << " " << what;
      EXPECT_EQ(date.wMonth, expected.month) << c.zone << " " << what;
      EXPECT_EQ(date.wDayOfWeek, 0) << c.zone << " " << what;
      EXPECT_EQ(date.wDay, NthWeekday(now.wYear, expected.month, 0, expected.weekdayOccurrence)) << c.zone << " " << what;
      EXPECT_EQ(date.wHour, expected.hour) << c.zone << " " << what;
      EXPECT_EQ(date.wMinute, 0) << c.zone << " " << what;
    };
    check(info.DaylightDate, c.toDaylight, "daylight date");
    check(info.StandardDate, c.toStandard, "standard date");
  }
}

TEST_F(TimeZone, ChangingTzTakesEffectAtOnce) {
  ZSDK_SKIP_ON_WINDOWS("the system's time zone is set for the machine, not by TZ");
  Use("UTC0");
  EXPECT_EQ(LocalOffsetMinutes(), 0);
  // A second zone within one test shows that the answer for the first is not kept: nine hours
  // ahead must give 9 * 60 = 540 at once.
  Use("<+09>-9");
  EXPECT_EQ(LocalOffsetMinutes(), 540);
}

TEST(Clocks, SystemTimeAndFileTimeAgree) {
  ZSDK_SKIP_ON_WINDOWS("the performance counter runs at the system's own frequency");
  FILETIME before, after;
  SYSTEMTIME between;
  GetSystemTimeAsFileTime(&before);
  GetSystemTime(&between);
  GetSystemTimeAsFileTime(&after);
  FILETIME converted;
  ASSERT_TRUE(SystemTimeToFileTime(&between, &converted));
  // SYSTEMTIME keeps milliseconds only.
  EXPECT_GE(FileTimeValue(converted) + 10000, FileTimeValue(before));
  // Dropping the fraction can only move the reading earlier, so this side needs no allowance.
  EXPECT_LE(FileTimeValue(converted), FileTimeValue(after));
  EXPECT_GT(between.wYear, 2000);

  int64_t frequency = 0, first = 0, second = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // The counter is expected to tick in nanoseconds, 1,000,000,000 to the second.
  EXPECT_EQ(frequency, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  EXPECT_LE(first, second);
  EXPECT_GT(GetTickCount64(), 0u);
}

}  // namespace
}  // namespace Platform
