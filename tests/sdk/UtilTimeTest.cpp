/*
 * Checks the time service that converts between milliseconds since 1970, file times, broken-down
 * fields and local time. The fixture creates the object by class id and queries its ITime
 * interface before each test. Tests may change TZ freely, because TearDown puts the old value back
 * before it releases both references and compares the live object bytes with the count taken
 * before creation. Times travel as uint64_t, so a moment before 1970 is a negative int64_t cast on
 * the way in and out.
 */
#include "sdk/UtilTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Time.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IPlugin.h"
#include "sdk/IUtilTime.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/Environment.h"
#include "tests/support/WindowsSkip.h"

// For the checks and their messages; found by argument-dependent lookup.
namespace Z::Util {

bool operator==(const TimeFields& a, const TimeFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.milliseconds == b.milliseconds;
}

// Prints without padding, so 5 milliseconds read as .5 and not as .005.
std::ostream& operator<<(std::ostream& out, const TimeFields& f) {
  return out << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.minute << ":"
             << f.second << "." << f.milliseconds;
}

}  // namespace Z::Util

namespace {

using Z::Util::ITime;
using Z::Util::TimeFields;

// Milliseconds from the start of 1601, where file times begin, to the start of 1970.
constexpr int64_t kEpoch = 11644473600000;

// The time service as components find it: made by class id, used through its interface.
class UtilTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the object exists, so that the comparison in TearDown covers its whole life.
    live_ = Z::LiveObjectBytes();
    object_ = Z::SDK::ClassRegistry::Instance().Create("Z.Util.Time");
    ASSERT_NE(object_, nullptr);
    time_ = Z::QueryInterface<ITime>(object_);
    ASSERT_NE(time_, nullptr);
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
  }
  void TearDown() override {
    if (savedZone_) {
      TestSupport::SetEnv("TZ", savedZone_->c_str());
    } else {
      TestSupport::UnsetEnv("TZ");
    }
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so either pointer can still be
    // null here.
    if (time_ != nullptr) time_->Release();
    if (object_ != nullptr) {
      // The query's own reference was given back above; a count other than 0 means that a test
      // kept one.
      EXPECT_EQ(object_->Release(), 0u);
    }
    EXPECT_EQ(Z::LiveObjectBytes(), live_);
  }

  static void UseZone(const std::string& zone) { TestSupport::SetEnv("TZ", zone.c_str()); }

  // A POSIX zone rule whose daylight period lies around today or far from it, whatever the
  // date the test runs on. Days are counted 1 to 365 without February 29.
  static std::string ZoneWithDaylight(const std::string& names, bool daylightNow) {
    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    Platform::SYSTEMTIME now{};
    Platform::GetSystemTime(&now);
    // February 29 shares day 59 with February 28, as the J form has no number for it; March 1 is
    // 59 + 1 = 60 in any year.
    const int today = kDaysBefore[now.wMonth - 1] + (now.wMonth == 2 && now.wDay == 29 ? 28 : now.wDay);
    // Brings a day back into 1 to 365: on January 1, today - 30 is -29 and becomes 335 % 365 + 1 =
    // 336, while day 390 becomes 25.
    const auto wrap = [](int day) { return (day + 364) % 365 + 1; };
    const int start = daylightNow ? wrap(today - 30) : wrap(today + 120);
    const int end = daylightNow ? wrap(today + 30) : wrap(today + 180);
    return names + ",J" + std::to_string(start) + "/0,J" + std::to_string(end) + "/0";
  }

  Z::IObject* object_ = nullptr;
  ITime* time_ = nullptr;

 private:
  // Empty when TZ was not set before the test; TearDown then removes the variable.
  std::optional<std::string> savedZone_;
  int32_t live_ = 0;
};

TEST_F(UtilTimeTest, IsAPluginThatDoesNothingInItsPhasesAndLogsItsLife) {
  EXPECT_STREQ(object_->GetClassId(), "Z.Util.Time");
  EXPECT_STREQ(time_->GetInterfaceId(), "Z.Util.Itime");
  // Ids are matched with their case: the real one has a small t in Itime.
  EXPECT_FALSE(object_->Supports("Z.Util.ITime"));
  auto* plugin = Z::QueryInterface<Z::IPlugin>(object_);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->PreStart(), 0u);
  EXPECT_EQ(plugin->Start(), 0u);
  EXPECT_EQ(plugin->PostStart(), 0u);
  EXPECT_EQ(plugin->PreStop(), 0u);
  EXPECT_EQ(plugin->Stop(), 0u);
  EXPECT_EQ(plugin->PostStop(), 0u);
  EXPECT_EQ(plugin->Abort(23, "Z.Other", 2), 0u);
  plugin->Release();

  // Starts after the fixture's object was made, so only the second object's constructor and
  // destructor are captured.
  ZTest::LogCapture log;
  Z::IObject* another = Z::SDK::ClassRegistry::Instance().Create("Z.Util.Time");
  ASSERT_NE(another, nullptr);
  another->Release();
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Time::Time", "Time::~Time"}));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{"Z.Util.Time", "Z.Util.Time"}));
}

TEST_F(UtilTimeTest, FileTimesAreMillisecondsMovedToSixteenOhOne) {
  const struct {
    int64_t time;
    uint64_t fileTime;
  } exact[] = {{0, 116444736000000000u},
               {1, 116444736000010000u},
               {-kEpoch, 0},
               {-1, 116444735999990000u},
               {1700000000123, 133444736001230000u}};
  // Each row runs both ways. For the last one, 1700000000123 + kEpoch is 13344473600123, and 10000
  // file-time units make a millisecond. Outputs start at 7, which no row expects, so a call that
  // wrote nothing would show.
  for (const auto& c : exact) {
    uint64_t fileTime = 7;
    EXPECT_EQ(time_->ToFileTime(static_cast<uint64_t>(c.time), &fileTime), 0u);
    EXPECT_EQ(fileTime, c.fileTime) << c.time;
    uint64_t back = 7;
    EXPECT_EQ(time_->FromFileTime(c.fileTime, &back), 0u);
    EXPECT_EQ(static_cast<int64_t>(back), c.time) << c.time;
  }
  // Below a millisecond is dropped, rounding down.
  uint64_t time = 0;
  EXPECT_EQ(time_->FromFileTime(10001, &time), 0u);
  EXPECT_EQ(static_cast<int64_t>(time), 1 - kEpoch);
  EXPECT_EQ(time_->FromFileTime(116444736000009999u, &time), 0u);
  EXPECT_EQ(time, 0u);
  // Without a range check the arithmetic wraps, and the top half of file times still divides
  // as unsigned.
  EXPECT_EQ(time_->FromFileTime(UINT64_MAX, &time), 0u);
  // A signed division would take UINT64_MAX as -1 and give 0 before the epoch is subtracted.
  EXPECT_EQ(time, UINT64_MAX / 10000 - kEpoch);
  uint64_t fileTime = 0;
  EXPECT_EQ(time_->ToFileTime(UINT64_MAX, &fileTime), 0u);
  // UINT64_MAX has the bits of -1, so the sum wraps to kEpoch - 1 and the result is that of the -1
  // row above.
  EXPECT_EQ(fileTime, (UINT64_MAX + uint64_t{kEpoch}) * 10000);
}

TEST_F(UtilTimeTest, BrokenDownTimesAreUTCWithinTheSystemsRange) {
  // Five hours ahead of UTC: fields made from local time would show 5:00 for time 0.
  UseZone("XST-5");
  const struct {
    int64_t time;
    TimeFields fields;
  } cases[] = {{0, {1970, 1, 1, 0, 0, 0, 0}},
               {-kEpoch, {1601, 1, 1, 0, 0, 0, 0}},
               {-1, {1969, 12, 31, 23, 59, 59, 999}},
               {951782400000, {2000, 2, 29, 0, 0, 0, 0}},
               {1700000000123, {2023, 11, 14, 22, 13, 20, 123}},
               {910692730085477, {30828, 9, 14, 2, 48, 5, 477}}};
  for (const auto& c : cases) {
    TimeFields fields{};
    EXPECT_EQ(time_->ToSystemTime(static_cast<uint64_t>(c.time), &fields), 0u);
    EXPECT_EQ(fields, c.fields) << c.time;
    if (c.fields.year > 30827) continue;  // past what the system converts back
    // Starts at 1 because the first case expects 0, which an unwritten output must not match.
    uint64_t time = 1;
    EXPECT_EQ(time_->FromSystemTime(&c.fields, &time), 0u);
    EXPECT_EQ(static_cast<int64_t>(time), c.time) << c.fields;
  }

  // Beyond 2^63 file-time units, or before 1601 (which wraps there), nothing is written.
  const TimeFields marker{1, 2, 3, 4, 5, 6, 7};
  // The first value plus kEpoch, times 10000, is 9223372036854780000, just above 2^63
  // (9223372036854775808). The other two come out negative, which sets the top bit when read as
  // unsigned.
  for (int64_t beyond : {int64_t{910692730085478}, -kEpoch - 1, int64_t{-1} - kEpoch * 2}) {
    TimeFields fields = marker;
    EXPECT_EQ(time_->ToSystemTime(static_cast<uint64_t>(beyond), &fields), 16u) << beyond;
    EXPECT_EQ(fields, marker);
  }
}

TEST_F(UtilTimeTest, FieldsThatFormNoTimeGive16AndWriteNothing) {
  // Century years are leap years only when 400 divides them, so 1700 has no February 29 while
  // 2000, used above, has one. The 1600 row is one millisecond before the range and the 30828 row
  // one millisecond after it.
  const TimeFields invalid[] = {
      {2024, 13, 1, 0, 0, 0, 0},  {2024, 0, 1, 0, 0, 0, 0},     {2024, 1, 32, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0},   {2023, 2, 29, 0, 0, 0, 0},    {2100, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0},  {2024, 1, 1, 0, 60, 0, 0},    {2024, 1, 1, 0, 0, 60, 0},
      {2024, 1, 1, 0, 0, 0, 1000}, {1600, 12, 31, 23, 59, 59, 999}, {30828, 1, 1, 0, 0, 0, 0},
      {1700, 2, 29, 0, 0, 0, 0}};
  for (const TimeFields& fields : invalid) {
    uint64_t time = 77;
    EXPECT_EQ(time_->FromSystemTime(&fields, &time), 16u) << fields;
    EXPECT_EQ(time, 77u);
  }
  const TimeFields last{30827, 12, 31, 23, 59, 59, 999};
  uint64_t time = 0;
  EXPECT_EQ(time_->FromSystemTime(&last, &time), 0u);
  TimeFields back{};
  EXPECT_EQ(time_->ToSystemTime(time, &back), 0u);
  EXPECT_EQ(back, last);
}

// The bias in force now applies to any date. A zone without daylight time has its base bias.
TEST_F(UtilTimeTest, LocalToUTCAddsTheBiasInForceNow) {
  ZSDK_SKIP_ON_WINDOWS("the system's time zone is set for the machine, not by TZ");
  const struct {
    std::string zone;
    int64_t shift;
  } cases[] = {
      {"UTC0", 0},
      {"XST-2", -7200000},
      {"XST-5:30", -19800000},
      {"XST5", 18000000},
      {ZoneWithDaylight("XST-1XDT-2", true), -7200000},
      {ZoneWithDaylight("XST-1XDT-2", false), -3600000},
      {ZoneWithDaylight("AST4ADT3", true), 10800000},
      {ZoneWithDaylight("AST4ADT3", false), 14400000},
  };
  // The service was made in SetUp, before these zones are set, so it has to look up the bias at
  // the call. A minus sign in a POSIX zone means east of UTC: XST-5:30 is 5.5 hours ahead, so UTC
  // is local - 19800000.
  for (const auto& c : cases) {
    UseZone(c.zone);
    for (int64_t local : {int64_t{1700000000000}, int64_t{0}, -kEpoch, int64_t{15552000000}}) {
      uint64_t utc = 5;
      EXPECT_EQ(time_->LocalToUTC(static_cast<uint64_t>(local), &utc), 0u);
      EXPECT_EQ(static_cast<int64_t>(utc), local + c.shift) << c.zone << " at " << local;
    }
  }
}

}  // namespace
