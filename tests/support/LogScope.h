#pragma once
// The process's logger at a chosen level with one recording output, for the scope's life.
//
//   TestSupport::LogScope log(CX::Log::kDebug);
//   ... the component logs ...
//   EXPECT_EQ(log.With("Thread 7 is done").size(), 1u);
#include <string>
#include <vector>

#include "cx/Logger.h"
#include "tests/support/RecordingOutput.h"

namespace TestSupport {

// The process's logger at a chosen level with one recording output, for the scope's life.
class LogScope {
 public:
  explicit LogScope(uint32_t level = CX::Log::kInformation)
      : saved_(CX::Log::Logger::Instance().level.load()), output_(new RecordingOutput) {
    CX::Log::Logger::Instance().level.store(level);
    CX::Log::Logger::Instance().AddOutput(output_, [](CX::Log::IOutput* output) { delete output; });
  }
  ~LogScope() {
    CX::Log::Logger::Instance().RemoveOutputs();
    CX::Log::Logger::Instance().level.store(saved_);
  }
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  // The lines of the tag's messages that hold `text`.
  std::vector<std::string> With(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : output_->Lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  uint32_t saved_;
  RecordingOutput* output_;
};

}  // namespace TestSupport
