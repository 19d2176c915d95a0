#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cx/Logger.h"
#include "cx/OptimizedStreamOutput.h"
#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"

namespace CX::Log {
namespace {

// Long lines make batches of a MiB within milliseconds: a kill in the middle of writing one
// cuts a line.
const std::string kPadding(16000, 'x');

void Delete(IOutput* output) { delete output; }

// A run of the kit that logs to the file through the process logger, as the log configuration
// sets it up.
void StartRun(const std::string& path) {
  Logger& logger = Logger::Instance();
  logger.RemoveOutputs();
  logger.level = kInformation;
  logger.AddOutput(new OptimizedStreamOutput(TestSupport::Wide(path).c_str(), 0), &Delete);
}

// The message of a line with the default parts, "[date] [time] [INF] [tag] : message", or false
// when the line does not start with them (a line glued onto a cut one does not).
bool MessageOf(std::string_view line, std::string_view& message) {
  constexpr std::string_view kShape = "[####-##-##] [##:##:##.###] [INF] [";
  constexpr size_t kTagWidth = 12;
  if (line.size() < kShape.size() + kTagWidth + 4) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool fits = kShape[i] == '#' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!fits) return false;
  }
  if (line.substr(kShape.size() + kTagWidth, 4) != "] : ") return false;
  message = line.substr(kShape.size() + kTagWidth + 4);
  return true;
}

bool BodyLine(std::string_view line) {
  std::string_view message;
  if (!MessageOf(line, message) || message.substr(0, 11) != "crash line ") return false;
  size_t digits = 11;
  while (digits < message.size() && std::isdigit(static_cast<unsigned char>(message[digits]))) ++digits;
  return digits > 11 && message.size() == digits + 1 + kPadding.size() && message[digits] == ' ' &&
         message.substr(digits + 1) == kPadding;
}

// The start and the end of a long line, where a glued line shows.
std::string Excerpt(std::string_view line) {
  if (line.size() <= 200) return std::string(line);
  return std::string(line.substr(0, 80)) + "..." + std::string(line.substr(line.size() - 120));
}

// Each trial logs to a file of its own until it is killed; the check is the next run, which
// reopens the file and logs one line. Whatever the kill cut, that line stands on its own.
TEST(LogCrash, AReopenedLogNeverGluesItsFirstLineOntoALineCutByTheCrash) {
  TestSupport::TempFolder folder;
  auto pathOf = [&](const TestSupport::CrashTrial& trial) {
    return folder / ("zsdk-" + std::to_string(trial.index) + ".log");
  };
  // A kill cuts a line only when it lands inside a write: a few trials in a hundred.
  TestSupport::CrashTest crash("log output", 40);
  crash.Run(
      [&](const TestSupport::CrashTrial& trial) {
        StartRun(pathOf(trial));
        for (uint64_t n = 0;; ++n) CX_LOG(kInformation, "CRASH", "crash line {1} {2}", n, kPadding.c_str());
      },
      [&](const TestSupport::CrashTrial& trial) -> std::string {
        const std::string path = pathOf(trial);
        StartRun(path);
        CX_LOG(kInformation, "CRASH", "check run {1}", trial.index);
        Logger::Instance().RemoveOutputs();  // the writer's last pass
        const std::string text = folder.Read(std::filesystem::path(path).filename().string());
        std::vector<std::string_view> lines;
        for (size_t start = 0; start < text.size();) {
          const size_t end = std::min(text.find('\n', start), text.size());
          lines.push_back(std::string_view(text).substr(start, end - start));
          start = end + 1;
        }
        if (lines.empty()) return "the log is empty";
        std::string_view message;
        if (!MessageOf(lines.back(), message) || message != "check run " + std::to_string(trial.index))
          return "the next run's line is glued onto another: '" + Excerpt(lines.back()) + "'";
        // Only the line the kill cut may be incomplete: the one before the next run's.
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
          if (!BodyLine(lines[i]))
            return "line " + std::to_string(i + 1) + " is damaged: '" + Excerpt(lines[i]) + "'";
        }
        if (lines.size() > 1) folder.Write("runs with lines", folder.Read("runs with lines") + ".");
        std::filesystem::remove(path);
        return "";
      });
  if (!::testing::Test::HasFailure() && !folder.Exists("runs with lines"))
    GTEST_SKIP() << "no run wrote a batch before its kill: the delays are too short for this machine";
}

}  // namespace
}  // namespace CX::Log
