#pragma once
// Sends the process logger's lines to a recording output for the length of a test, at level 5,
// and leaves the logger as it found it (level 3, no outputs).
#include <string>
#include <vector>

#include "cx/Logger.h"
#include "tests/support/RecordingOutput.h"

namespace ZTest {

class LogCapture {
 public:
  LogCapture() {
    CX::Log::Logger::Instance().RemoveOutputs();
    output_ = new TestSupport::RecordingOutput;
    CX::Log::Logger::Instance().AddOutput(output_, &Delete);
    CX::Log::Logger::Instance().level = CX::Log::kDebug;
  }
  ~LogCapture() {
    CX::Log::Logger::Instance().RemoveOutputs();
    CX::Log::Logger::Instance().level = CX::Log::kInformation;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages of the lines so far, without the line's prefix parts and newline.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : output_->Lines()) {
      const size_t at = line.find("] : ");
      std::string message = at == std::string::npos ? line : line.substr(at + 4);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      messages.push_back(message);
    }
    return messages;
  }
  // The messages written at error level (1).
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    const std::vector<std::string> messages = Messages();
    const std::vector<uint32_t> levels = Levels();
    for (size_t i = 0; i < messages.size() && i < levels.size(); ++i) {
      if (levels[i] == 1) errors.push_back(messages[i]);
    }
    return errors;
  }
  // The error lines of the kit's own doing: a system that lacks an optional call (Wine lacks
  // some native ones) makes the kit log its fallback, which is no fault of the road under test.
  std::vector<std::string> KitErrors() const {
    std::vector<std::string> errors;
    for (std::string& line : Errors()) {
      if (line.rfind("Error GetProcAddress ", 0) != 0) errors.push_back(std::move(line));
    }
    return errors;
  }
  std::vector<uint32_t> Levels() const { return output_->Levels(); }
  std::vector<std::string> Tags() const { return output_->Tags(); }

 private:
  static void Delete(CX::Log::IOutput* output) { delete output; }

  TestSupport::RecordingOutput* output_;
};

}  // namespace ZTest
