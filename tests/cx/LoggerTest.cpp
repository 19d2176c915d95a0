/*
 * Exercises a logger from the level check to the destruction of its outputs. A call first has to
 * pass the level, then needs a formatter and at least one output, and only then is its format
 * expanded and handed to the outputs in the order they were added. Most tests build their own
 * logger and read back what a recording output captured, while the later ones use the process-wide
 * instance and the call-site macro. Outputs belong to the logger when they come with a deleter, so
 * a raw pointer kept by a test is valid only until removal, shutdown or the logger's end.
 */
#include "cx/Logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "cx/DefaultFormatter.h"
#include "cx/OptimizedStreamOutput.h"
#include "platform/Threads.h"
#include "tests/support/Environment.h"
#include "tests/support/RecordingOutput.h"
#include "tests/support/TempFolder.h"

namespace CX::Log {
namespace {

using TestSupport::RecordingOutput;

// The text a line carries after the formatter's date, time, level and tag.
std::string MessageOf(const std::string& line) {
  // The marker is 4 characters long, so at + 4 is the first character of the message: "[WRN] [
  // Z.SDK.SDK ] : second" gives "second". The first match is taken, so a message that itself
  // contains "] : " stays whole. A line without the marker comes back unchanged and then fails the
  // comparison visibly.
  const size_t at = line.find("] : ");
  return at == std::string::npos ? line : line.substr(at + 4);
}

// Handed to AddOutput as the deleter, which makes the logger the owner; a test must not delete
// such an output itself.
void DeleteRecording(IOutput* output) { delete output; }

TEST(Logger, LevelDecidesWhichCallsAreWritten) {
  struct Case {
    uint32_t loggerLevel;
    uint32_t callLevel;
    uint32_t code;
  };
  // A call is written when its level is not above the logger's: 3 against 3 passes, 4 against 3 is
  // refused with 30. Level 0 still lets a call of level 0 through, and 5 against 6 shows that the
  // rule does not stop at the named levels.
  for (const Case c : {Case{0, 1, 30}, Case{0, 0, 0}, Case{3, 3, 0}, Case{3, 4, 30}, Case{3, 1, 0}, Case{5, 5, 0},
                       Case{1, 2, 30}, Case{5, 6, 30}}) {
    Logger logger;
    auto* output = new RecordingOutput;
    // The logger is local to the loop body, so it destroys this output at the end of the round and
    // no lines carry over to the next case.
    ASSERT_EQ(logger.AddOutput(output, &DeleteRecording).code, 0u);
    logger.level = c.loggerLevel;
    const Result r = logger.Log(c.callLevel, "T", "value {1}", 42u);
    EXPECT_EQ(r.code, c.code) << c.loggerLevel << " " << c.callLevel;
    if (c.code == 30) {
      EXPECT_STREQ(r.message, "Level not allowed");
      EXPECT_TRUE(output->Lines().empty());
    } else {
      EXPECT_STREQ(r.message, "");
      ASSERT_EQ(output->Lines().size(), 1u);
      EXPECT_EQ(MessageOf(output->Lines()[0]), "value 42\n");
      EXPECT_EQ(output->Levels()[0], c.callLevel);
    }
  }
}

TEST(Logger, WithoutOutputsNothingIsFormatted) {
  Logger logger;
  // A new logger starts at level 3, so the call below passes the level check and is stopped by the
  // missing outputs instead.
  EXPECT_EQ(logger.level.load(), 3u);
  const Result r = logger.Log(3, "T", "Starting");
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "No outputs defined");
  // A malformed format is not even looked at.
  EXPECT_EQ(logger.Log(1, "T", "{1:x9}", 1u).code, 18u);
  // Removing from or flushing an empty logger counts as success, unlike logging to it.
  EXPECT_EQ(logger.RemoveOutputs().code, 0u);
  EXPECT_EQ(logger.Flush().code, 0u);
}

TEST(Logger, MalformedFormatGivesTheFormattersCodeAndWritesNothing) {
  Logger logger;
  auto* output = new RecordingOutput;
  ASSERT_EQ(logger.AddOutput(output, &DeleteRecording).code, 0u);
  // The text "abc" before the bad placeholder must not reach the output either: a line is
  // delivered complete or not at all.
  const Result r = logger.Log(1, "T", "abc{1:x9}", 1u);
  EXPECT_EQ(r.code, 16u);
  EXPECT_STREQ(r.message, "");
  EXPECT_TRUE(output->Lines().empty());
  // An empty format is valid and still produces a line, because the formatter's prefix is there.
  // The count of 1 below therefore also proves that the failed call left nothing behind.
  EXPECT_EQ(logger.Log(1, "T", "").code, 0u);  // and the next call works
  EXPECT_EQ(output->Lines().size(), 1u);
}

TEST(Logger, EveryOutputGetsTheLineInInsertionOrderWhateverTheOthersAnswer) {
  std::string trail;
  Logger logger;
  logger.level = 5;
  // This output answers 13 to show that its failure neither stops the walk to the next output nor
  // changes the 0 that Log returns. Both recorders append to the same trail, which is how the
  // order between them becomes visible.
  auto* failing = new RecordingOutput("a", &trail, 13);
  auto* second = new RecordingOutput("b", &trail);
  ASSERT_EQ(logger.AddOutput(failing, &DeleteRecording).code, 0u);
  ASSERT_EQ(logger.AddOutput(nullptr, &DeleteRecording).code, 0u);  // kept, and skipped
  ASSERT_EQ(logger.AddOutput(second, &DeleteRecording).code, 0u);
  // Covers three kinds of argument in one line: text as it is, a signed -7, and 255 under {3:X},
  // which comes out as eight upper-case hex digits, 000000FF.
  EXPECT_EQ(logger.Log(5, "Z.SDK.SDK", "{1} and {2} of {3:X}", "text", -7, 255u).code, 0u);
  EXPECT_EQ(logger.Log(2, "Z.SDK.SDK", "second").code, 0u);
  EXPECT_EQ(logger.Flush().code, 0u);
  // Each output's line reads the clock for itself, so the times are taken out before comparing.
  const std::regex clock(R"(\[\d{4}-\d{2}-\d{2}\] \[\d{2}:\d{2}:\d{2}\.\d{3}\] )");
  const auto timeless = [&clock](const std::string& text) { return std::regex_replace(text, clock, ""); };
  ASSERT_EQ(failing->Lines().size(), 2u);
  ASSERT_EQ(second->Lines().size(), 2u);
  // The tag is centred in 12 columns with the odd space on the left: "Z.SDK.SDK" has 9 characters,
  // so 2 spaces go before it and 1 after.
  EXPECT_EQ(timeless(second->Lines()[0]), "[DBG] [  Z.SDK.SDK ] : text and -7 of 000000FF\n");
  EXPECT_EQ(timeless(second->Lines()[1]), "[WRN] [  Z.SDK.SDK ] : second\n");
  EXPECT_EQ(second->Tags()[0], "Z.SDK.SDK");
  // a, b, a, b, then the flushes in the same order.
  const std::string l1 = "<[DBG] [  Z.SDK.SDK ] : text and -7 of 000000FF\n>";
  const std::string l2 = "<[WRN] [  Z.SDK.SDK ] : second\n>";
  EXPECT_EQ(timeless(trail), "a" + l1 + "b" + l1 + "a" + l2 + "b" + l2 + "a<flush>b<flush>");
}

TEST(Logger, ArgumentTextIsPrintedAsItIs) {
  Logger logger;
  auto* output = new RecordingOutput;
  ASSERT_EQ(logger.AddOutput(output, &DeleteRecording).code, 0u);
  // The first argument contains "{1}" itself, which must not be expanded a second time. The UTF-16
  // argument arrives as UTF-8, so U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(logger.Log(3, "T", "path({1}) {2}", "C:\\{1}\\x", u"wide \u00e9").code, 0u);
  ASSERT_EQ(output->Lines().size(), 1u);
  EXPECT_EQ(MessageOf(output->Lines()[0]), "path(C:\\{1}\\x) wide \xC3\xA9\n");
}

// Counts the outputs a deleter destroyed, in order.
std::vector<IOutput*>* gDestroyed = nullptr;
// The deleter is a plain function without captures, so it reaches the test's vector through the
// global, which must be set before an output is destroyed. The pointer is noted before the delete
// and serves afterwards only for comparison.
void RecordDestruction(IOutput* output) {
  gDestroyed->push_back(output);
  delete output;
}

TEST(Logger, RemoveOutputsDestroysEachPresentOutputOnceInOrder) {
  std::vector<IOutput*> destroyed;
  gDestroyed = &destroyed;
  Logger logger;
  auto* first = new RecordingOutput;
  auto* second = new RecordingOutput;
  RecordingOutput kept;  // no deleter: the logger must not destroy it
  // The four entries cover the combinations that matter: owned, null with a deleter, present
  // without a deleter, and owned again. Only the first and the last may reach the deleter.
  ASSERT_EQ(logger.AddOutput(first, &RecordDestruction).code, 0u);
  ASSERT_EQ(logger.AddOutput(nullptr, &RecordDestruction).code, 0u);
  ASSERT_EQ(logger.AddOutput(&kept, nullptr).code, 0u);
  ASSERT_EQ(logger.AddOutput(second, &RecordDestruction).code, 0u);
  EXPECT_EQ(logger.RemoveOutputs().code, 0u);
  EXPECT_EQ(destroyed, (std::vector<IOutput*>{first, second}));
  const Result r = logger.Log(3, "T", "gone");
  EXPECT_EQ(r.code, 18u);
  EXPECT_STREQ(r.message, "No outputs defined");
  EXPECT_TRUE(kept.Lines().empty());
  // A second removal finds an empty list, so the count below stays at 2 and no output is deleted
  // twice.
  EXPECT_EQ(logger.RemoveOutputs().code, 0u);
  EXPECT_EQ(destroyed.size(), 2u);
  // Cleared only after the logger has let go of its outputs; its destructor would otherwise call
  // the deleter with a null vector.
  gDestroyed = nullptr;
}

TEST(Logger, ShutDownLoggerAnswers18AndTouchesNoOutput) {
  std::vector<IOutput*> destroyed;
  gDestroyed = &destroyed;
  Logger logger;
  auto* output = new RecordingOutput;
  ASSERT_EQ(logger.AddOutput(output, &RecordDestruction).code, 0u);
  // Shutdown destroys the owned outputs at once rather than when the logger goes out of scope.
  logger.Shutdown();
  EXPECT_EQ(destroyed, std::vector<IOutput*>{output});
  const Result r = logger.Log(3, "T", "late");
  EXPECT_EQ(r.code, 18u);
  // Both the outputs and the formatter are gone by now, so this message shows that the formatter
  // is checked first.
  EXPECT_STREQ(r.message, "No formatter defined");
  // An output added after shutdown is still not written to: there is no formatter.
  RecordingOutput late;
  ASSERT_EQ(logger.AddOutput(&late, nullptr).code, 0u);
  EXPECT_EQ(logger.Log(3, "T", "late").code, 18u);
  EXPECT_TRUE(late.Lines().empty());
  // The logger still holds a pointer to the local output, which is destroyed before the logger is,
  // so it is dropped here.
  logger.RemoveOutputs();
  gDestroyed = nullptr;
}

// The process's logger: the call-site macro tests its level before touching the arguments.
class ProcessLogger : public ::testing::Test {
 protected:
  // The instance is shared by the whole process, so outputs and level left by another test are
  // reset before the test as well as after it.
  void SetUp() override {
    Logger::Instance().RemoveOutputs();
    Logger::Instance().level = 3;
  }
  void TearDown() override {
    Logger::Instance().RemoveOutputs();
    Logger::Instance().level = 3;
  }
};

TEST_F(ProcessLogger, StartsAtLevel3WithNoOutputs) {
  Logger& logger = Logger::Instance();
  EXPECT_EQ(&logger, &Logger::Instance());
  EXPECT_EQ(logger.Log(3, "Z.SDK.API", "nobody listens").code, 18u);
  // With no output present the answer is still 30 and not 18: the level is checked before the
  // outputs.
  EXPECT_EQ(logger.Log(4, "Z.SDK.API", "too detailed").code, 30u);
}

TEST_F(ProcessLogger, CallSiteSkipsFilteredCallsWithoutEvaluatingArguments) {
  auto* output = new RecordingOutput;
  ASSERT_EQ(Logger::Instance().AddOutput(output, &DeleteRecording).code, 0u);
  int evaluated = 0;
  // Counts its own calls, so the counter tells whether the macro evaluated the argument, and the
  // first call yields the 1 printed in "info 1".
  const auto argument = [&evaluated] { return ++evaluated; };
  CX_LOG(4, "T", "verbose {1}", argument());
  CX_LOG(kDebug, "T", "debug {1}", argument());
  EXPECT_EQ(evaluated, 0);
  CX_LOG(3, "T", "info {1}", argument());
  CX_LOG(kError, "T", "no arguments");
  EXPECT_EQ(evaluated, 1);
  // Level 0 silences even level 1 calls, and the macro must notice the change made at run time.
  Logger::Instance().level = 0;
  CX_LOG(1, "T", "off {1}", argument());
  EXPECT_EQ(evaluated, 1);
  const auto lines = output->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "info 1\n");
  EXPECT_EQ(MessageOf(lines[1]), "no arguments\n");
  EXPECT_NE(lines[1].find("[ERR] [      T     ] : "), std::string::npos);
}

// Runs in a fresh process, which re-runs this test up to the statement: the parent names the
// file through the environment so that the child writes where the parent will look.
TEST(ProcessLoggerAtExit, OutputsAreDestroyedAndTheLogFileDrainedWhenTheProcessEnds) {
  // The threadsafe style starts the child as a new process instead of only forking, so the child
  // has its own logger and writer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Empty in the parent, set in the child. Without it the child would build a name from its own
  // process id and the parent would look for another file.
  const char* inherited = std::getenv("ZSDK_TEST_EXIT_LOG");
  const std::string path = inherited != nullptr
                               ? std::string(inherited)
                               : (std::filesystem::temp_directory_path() /
                                  ("zsdk-exit-" + std::to_string(Platform::GetCurrentProcessId()) + ".log"))
                                     .string();
  // Has to be set before the child is started, since the environment is copied at that moment.
  TestSupport::SetEnv("ZSDK_TEST_EXIT_LOG", path.c_str());
  std::filesystem::remove(path);
  EXPECT_EXIT(
      {
        Logger::Instance().AddOutput(new OptimizedStreamOutput(TestSupport::Wide(path).c_str(), 0),
                                     [](IOutput* o) { delete o; });
        CX_LOG(3, "Z.SDK.SDK", "Stopping {1}", 7);
        std::exit(0);  // no one removes the output: the end of the process does
      },
      ::testing::ExitedWithCode(0), "");
  // Only the parent gets this far, because the child exits inside the statement. Later tests must
  // not inherit the name.
  TestSupport::UnsetEnv("ZSDK_TEST_EXIT_LOG");
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);  // closed before the removal, which Windows refuses otherwise
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  EXPECT_EQ(MessageOf(text), "Stopping 7\n");
}

}  // namespace
}  // namespace CX::Log
