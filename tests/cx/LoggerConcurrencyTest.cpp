#include "cx/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "cx/DefaultFormatter.h"
#include "cx/OptimizedStreamOutput.h"
#include "cx/Thread.h"
#include "tests/support/Latch.h"
#include "tests/support/RecordingOutput.h"
#include "tests/support/TempFolder.h"

namespace CX::Log {
namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2000;

// What every test thread logs: its number and a sequence number, padded so that lines differ
// in length and a torn line would show.
void LogFrom(Logger& logger, TestSupport::Barrier& start, int thread) {
  start.arrive_and_wait();
  for (int i = 0; i < kLinesPerThread; ++i) {
    logger.Log(3, "Z.Test.Load", "thread {1} line {2} {3}", thread, i, std::string(static_cast<size_t>(i % 37), 'x'));
  }
}

// Checks that every thread's lines are there, whole, once each and in the order it logged them.
void ExpectAllLinesInOrder(const std::vector<std::string>& messages) {
  std::vector<int> next(kThreads, 0);
  size_t bad = 0;
  for (const std::string& message : messages) {
    int thread = -1;
    int line = -1;
    const bool parsed = std::sscanf(message.c_str(), "thread %d line %d", &thread, &line) == 2;
    if (!parsed || thread < 0 || thread >= kThreads || line != next[thread] ||
        message != "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " +
                       std::string(static_cast<size_t>(line % 37), 'x') + "\n") {
      if (++bad < 5) ADD_FAILURE() << "unexpected line '" << message << "'";
      continue;
    }
    ++next[thread];
  }
  EXPECT_EQ(bad, 0u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
}

std::string MessageOf(const std::string& line) {
  const size_t at = line.find("] : ");
  return at == std::string::npos ? line : line.substr(at + 4);
}

TEST(LoggerConcurrency, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  Logger logger;
  auto* first = new TestSupport::RecordingOutput;
  auto* second = new TestSupport::RecordingOutput;
  ASSERT_EQ(logger.AddOutput(first, [](IOutput* o) { delete o; }).code, 0u);
  ASSERT_EQ(logger.AddOutput(second, [](IOutput* o) { delete o; }).code, 0u);
  TestSupport::Barrier start(kThreads);
  std::vector<Sys::Thread> threads(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(threads[t].Start([&logger, &start, t] { LogFrom(logger, start, t); }).code, 0u);
  }
  for (Sys::Thread& thread : threads) ASSERT_EQ(thread.Wait().code, 0u);
  std::vector<std::string> messages;
  for (const std::string& line : first->Lines()) messages.push_back(MessageOf(line));
  ExpectAllLinesInOrder(messages);
  // Both outputs saw the calls in the one order in which they entered the lock (each line
  // reads the clock for itself, so only the messages are compared).
  std::vector<std::string> seenBySecond;
  for (const std::string& line : second->Lines()) seenBySecond.push_back(MessageOf(line));
  EXPECT_EQ(messages, seenBySecond);
}

TEST(LoggerConcurrency, LevelChangesWhileOtherThreadsLog) {
  Logger logger;
  auto* output = new TestSupport::RecordingOutput;
  ASSERT_EQ(logger.AddOutput(output, [](IOutput* o) { delete o; }).code, 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<Sys::Thread> threads(4);
  for (Sys::Thread& thread : threads) {
    ASSERT_EQ(thread.Start([&] {
      while (!stop.load()) {
        if (Logger::IsWritten(3) && logger.Log(3, "T", "tick").code == 0) ++written;
        CX_LOG(4, "T", "verbose {1}", 1);
      }
    }).code, 0u);
  }
  for (int i = 0; i < 2000; ++i) logger.level = (i % 2 == 0) ? 0u : 5u;
  stop = true;
  for (Sys::Thread& thread : threads) ASSERT_EQ(thread.Wait().code, 0u);
  EXPECT_EQ(output->Lines().size(), static_cast<size_t>(written.load()));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at + 1 - from));
    from = at + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));  // a torn last line shows up here
  return lines;
}

TEST(LoggerConcurrency, ManyThreadsLogToTheFileAndNoLineIsLostOrTorn) {
  TestSupport::TempFolder folder;
  Logger logger;
  ASSERT_EQ(logger.AddOutput(new OptimizedStreamOutput(TestSupport::Wide(folder / "zsdk.log").c_str(), 0),
                             [](IOutput* o) { delete o; }).code, 0u);
  TestSupport::Barrier start(kThreads + 1);
  std::atomic<int> running{kThreads};
  std::vector<Sys::Thread> threads(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(threads[t].Start([&logger, &start, &running, t] {
      LogFrom(logger, start, t);
      --running;
    }).code, 0u);
  }
  start.arrive_and_wait();
  // Keep the writer busy while the lines come in, so that passes overlap the logging and the
  // last lines arrive while a pass is under way.
  while (running.load() > 0) logger.Flush();
  for (Sys::Thread& thread : threads) ASSERT_EQ(thread.Wait().code, 0u);
  ASSERT_EQ(logger.RemoveOutputs().code, 0u);  // the writer's last pass drains the rest
  const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2}\] \[\d{2}:\d{2}:\d{2}\.\d{3}\] \[INF\] \[ Z\.Test\.Load\] : )");
  std::vector<std::string> messages;
  size_t malformed = 0;
  for (const std::string& line : SplitLines(folder.Read("zsdk.log"))) {
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) {
      if (++malformed < 5) ADD_FAILURE() << "malformed line '" << line << "'";
      continue;
    }
    messages.push_back(m.suffix());
  }
  EXPECT_EQ(malformed, 0u);
  ExpectAllLinesInOrder(messages);
  EXPECT_FALSE(folder.Exists("zsdk.log.old"));
}

}  // namespace
}  // namespace CX::Log
