// The timing scope every provider's work runs in.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cx/Logger.h"
#include "cx/ScopeTimer.h"
#include "tests/sdk/LogCapture.h"

namespace {

TEST(ScopeTimerTest, WritesOneTimingLineAtDebugLevelAsTheBlockIsLeft) {
  ZTest::LogCapture log;
  {
    Z::Util::ScopeTimer timer("C:\\Tools\\app.exe", " : BASIC PROPS");
    EXPECT_TRUE(log.Messages().empty()) << "nothing before the block ends";
  }
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_TRUE(std::regex_match(log.Messages()[0],
                               std::regex(R"(C:\\Tools\\app\.exe : BASIC PROPS : [0-9]+\.[0-9]{6} seconds)")))
      << log.Messages()[0];
  EXPECT_EQ(log.Tags()[0], "TIMINGS");
  EXPECT_EQ(log.Levels()[0], CX::Log::kDebug);
}

// Short names are kept in the timer, long ones apart: either way the line names the whole of
// subject and label, whose text may change or go while the block runs.
TEST(ScopeTimerTest, KeepsItsOwnCopyOfNamesOfEveryLength) {
  for (const size_t length : {size_t{0}, size_t{10}, size_t{187}, size_t{188}, size_t{600}}) {
    ZTest::LogCapture log;
    std::string subject(length, 'p');
    const std::string expected = subject + " : LOAD PROPS : ";
    {
      Z::Util::ScopeTimer timer(subject, " : LOAD PROPS");
      subject.assign(length, 'x');
    }
    ASSERT_EQ(log.Messages().size(), 1u) << length;
    EXPECT_EQ(log.Messages()[0].substr(0, expected.size()), expected) << length;
  }
}

TEST(ScopeTimerTest, IsSilentBelowDebugLevel) {
  ZTest::LogCapture log;
  for (uint32_t level : {CX::Log::kInformation, CX::Log::kVerbose}) {
    CX::Log::Logger::Instance().level = level;
    { Z::Util::ScopeTimer timer("C:\\Tools\\app.exe : LOAD PROPS"); }
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ScopeTimerTest, ConvertsCounterTicksToSeconds) {
  EXPECT_DOUBLE_EQ(Z::Util::ScopeTimer::Seconds(1000, 1000 + 1234000, 1000000000), 0.001234);
  EXPECT_DOUBLE_EQ(Z::Util::ScopeTimer::Seconds(5, 5, 1000000000), 0.0);
  EXPECT_DOUBLE_EQ(Z::Util::ScopeTimer::Seconds(0, 10, 0), 0.0) << "no frequency: no division";
}

}  // namespace
