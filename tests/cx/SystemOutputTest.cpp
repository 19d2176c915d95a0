/*
 * Checks that UTF-8 log lines arrive at the debugger output as UTF-16. Each test sets up a capture
 * before writing and then compares the captured lines. Most call the output directly; the last one
 * goes through a Logger, which formats the line and receives the output together with its deleter.
 */
#include "cx/SystemOutput.h"

#include <gtest/gtest.h>

#include <string>

#include "cx/Logger.h"
#include "platform/DebugOutput.h"
#include "platform/TextConversion.h"

namespace CX::Log {
namespace {

TEST(SystemOutput, SendsTheLineAsUtf16) {
  Platform::DebugOutputCapture capture;
  SystemOutput output;
  const std::string line = "[INF] : caf\xC3\xA9 \xF0\x9F\x98\x80\n";
  EXPECT_EQ(output.Write(3, "T", line.c_str(), line.size()).code, 0u);
  EXPECT_EQ(output.Write(3, "T", "", 0).code, 0u);
  EXPECT_EQ(output.Flush().code, 0u);
  ASSERT_EQ(capture.Lines().size(), 2u);
  // The accented letter shrinks from two bytes to one unit, while the emoji's four bytes become a
  // surrogate pair.
  EXPECT_EQ(capture.Lines()[0], u"[INF] : caf\u00e9 \U0001F600\n");
  EXPECT_EQ(capture.Lines()[1], u"");
}

TEST(SystemOutput, OnlyTheGivenLengthIsSent) {
  Platform::DebugOutputCapture capture;
  SystemOutput output;
  EXPECT_EQ(output.Write(3, "T", "first|second", 5).code, 0u);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], u"first");
}

TEST(SystemOutput, FailedConversionIsReturnedAndNothingSent) {
  Platform::DebugOutputCapture capture;
  SystemOutput output;
  Platform::TestHooks::FailTextConversions(0, 1, 87);
  const Result r = output.Write(3, "T", "line", 4);
  // The hooks are not tied to this test's objects, so they are reset at once to keep later
  // conversions working.
  Platform::TestHooks::ResetTextConversions();
  EXPECT_EQ(r.code, 21u);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(SystemOutput, TheLoggersLinesReachTheDebugger) {
  Platform::DebugOutputCapture capture;
  Logger logger;
  logger.level = 5;
  ASSERT_EQ(logger.AddOutput(new SystemOutput, [](IOutput* o) { delete o; }).code, 0u);
  EXPECT_EQ(logger.Log(5, "Z.Util.DynLib", "Failed to load DLL '{1}'", u"C:\\x\\\u00fc.dll").code, 0u);
  ASSERT_EQ(capture.Lines().size(), 1u);
  const std::u16string line = capture.Lines()[0];
  const std::u16string tail = u"[DBG] [Z.Util.DynLib] : Failed to load DLL 'C:\\x\\\u00fc.dll'\n";
  ASSERT_GE(line.size(), tail.size());
  // The time stamp differs on each run, so only the text after it is compared.
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(line.size(), tail.size() + 28);  // "[yyyy-mm-dd] [hh:mm:ss.mmm] "
}

}  // namespace
}  // namespace CX::Log
