/*
 * Runs log lines through DefaultFormatter into a recording output and compares the captured text.
 * The flag word picks the parts of a line, and the expected texts show their order: date, time,
 * process id, thread id, level, tag, then ": " and the message. FormatLine strips the
 * clock-dependent parts and checks them against readings taken around the call, so the table of
 * cases can hold fixed strings.
 */
#include "cx/DefaultFormatter.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>

#include "cx/Time.h"
#include "platform/Threads.h"
#include "tests/support/RecordingOutput.h"

namespace CX::Log {
namespace {

// Right-aligns in six columns: 1234 becomes two blanks and four digits. The size test comes first
// because 6 minus a longer unsigned size would wrap to a huge count.
std::string Padded(uint32_t value) {
  std::string digits = std::to_string(value);
  return std::string(digits.size() < 6 ? 6 - digits.size() : 0, ' ') + digits;
}

// Tuples compare from the left, so with the year first, <= on two keys means earlier or equal in
// time.
auto Key(const Util::Time& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

// Formats one line and takes the date and time parts off its front, checking their exact form
// and that they lie between the times read just before and just after. Returns the rest.
std::string FormatLine(uint32_t flags, uint32_t level, const char* tag, const char* message) {
  TestSupport::RecordingOutput output;
  DefaultFormatter formatter(flags);
  const Util::Time before = Util::Time::Now();
  const Result r = formatter.Format(&output, level, tag, message, std::char_traits<char>::length(message));
  const Util::Time after = Util::Time::Now();
  EXPECT_EQ(r.code, 0u);
  const auto lines = output.Lines();
  if (lines.size() != 1) {
    ADD_FAILURE() << "expected one line";
    return "";
  }
  std::string line = lines[0];
  EXPECT_EQ(output.Levels()[0], level);
  EXPECT_EQ(output.Tags()[0], tag);
  Util::Time seen = before;
  std::smatch m;
  if ((flags & DefaultFormatter::kDate) != 0) {
    const std::regex date(R"(^\[(\d{4})-(\d{2})-(\d{2})\] )");
    if (!std::regex_search(line, m, date)) {
      ADD_FAILURE() << "no date at the front of '" << line << "'";
      return line;
    }
    // The matches point into line, so the numbers are taken out before line is replaced by the
    // rest.
    seen.year = std::stoul(m[1]), seen.month = std::stoul(m[2]), seen.day = std::stoul(m[3]);
    line = m.suffix();
  }
  if ((flags & DefaultFormatter::kTime) != 0) {
    const std::regex time(R"(^\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\] )");
    if (!std::regex_search(line, m, time)) {
      ADD_FAILURE() << "no time at the front of '" << line << "'";
      return line;
    }
    seen.hour = std::stoul(m[1]), seen.minute = std::stoul(m[2]), seen.second = std::stoul(m[3]);
    seen.millisecond = std::stoul(m[4]);
    line = m.suffix();
  }
  // With one part printed alone, the other half of seen still holds the value from before, and a
  // run across midnight could look out of order. The range is therefore checked only when both
  // parts are there.
  if ((flags & (DefaultFormatter::kDate | DefaultFormatter::kTime)) ==
      (DefaultFormatter::kDate | DefaultFormatter::kTime)) {
    EXPECT_LE(Key(before), Key(seen));
    EXPECT_LE(Key(seen), Key(after));
  }
  return line;
}

TEST(DefaultFormatter, LinePartsFollowTheFlagWord) {
  const std::string pid = "[" + Padded(Platform::GetCurrentProcessId()) + "] ";
  const std::string tid = "[" + Padded(Platform::GetCurrentThreadId()) + "] ";
  struct Case {
    uint32_t flags;
    uint32_t level;
    const char* tag;
    const char* message;
    std::string rest;  // the line after any date and time
  };
  // Flags are sums of single bits: 31 is date 1, time 2, level 4, tag 8 and line end 16; 127 adds
  // thread 32 and process 64. Level and tag are centred in 3 and 12 columns with the odd blank on
  // the left, so IOFOS gets four before and three after; longer ones stay whole. The ": " needs
  // some flag other than 16.
  const Case cases[] = {
      {31, 3, "Z.SDK.SDK", "Starting", "[INF] [  Z.SDK.SDK ] : Starting\n"},
      {0, 3, "Z.SDK.SDK", "Starting", "Starting"},
      {16, 3, "Z.SDK.SDK", "Starting", "Starting\n"},
      {1, 3, "T", "m", ": m"},
      {2, 3, "T", "m", ": m"},
      {3, 3, "T", "m", ": m"},
      {4, 1, "T", "m", "[ERR] : m"},
      {4, 2, "T", "m", "[WRN] : m"},
      {4, 3, "T", "m", "[INF] : m"},
      {4, 4, "T", "m", "[VRB] : m"},
      {4, 5, "T", "m", "[DBG] : m"},
      {4, 7, "T", "m", "[ 7 ] : m"},
      {4, 0, "T", "m", "[ 0 ] : m"},
      {4, 12, "T", "m", "[ 12] : m"},
      {4, 1234, "T", "m", "[1234] : m"},
      {8, 3, "Z.PropsProvider.Certificate", "m", "[Z.PropsProvider.Certificate] : m"},
      {8, 3, "", "m", "[            ] : m"},
      {8, 3, "DB", "m", "[     DB     ] : m"},
      {8, 3, "Z.Paths.1234", "m", "[Z.Paths.1234] : m"},
      {64, 3, "T", "m", pid + ": m"},
      {32, 3, "T", "m", tid + ": m"},
      {96, 3, "T", "m", pid + tid + ": m"},
      {127, 2, "IOFOS", "x", pid + tid + "[WRN] [    IOFOS   ] : x\n"},
      {4, 3, "T", "", "[INF] : "},
      {0, 3, "T", "", ""},
      {12, 3, "T", "{1} {{2} }", "[INF] [      T     ] : {1} {{2} }"},
      {16, 3, "T", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.flags, c.level, c.tag, c.message), c.rest) << "flags " << c.flags << " level " << c.level;
  }
}

TEST(DefaultFormatter, ReturnsTheOutputsAnswer) {
  // The 13 given here is the code expected back from Format, along with the output's own message.
  TestSupport::RecordingOutput failing("", nullptr, 13);
  DefaultFormatter formatter;
  EXPECT_EQ(formatter.GetFlags(), 31u);
  const Result r = formatter.Format(&failing, 3, "T", "m", 1);
  EXPECT_EQ(r.code, 13u);
  EXPECT_STREQ(r.message, "recording output fails");
}

TEST(DefaultFormatter, LongMessagesAreWrittenWhole) {
  const std::string big(100000, 'q');
  EXPECT_EQ(FormatLine(20, 3, "T", big.c_str()), "[INF] : " + big + "\n");
}

}  // namespace
}  // namespace CX::Log
