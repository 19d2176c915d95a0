#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "cx/IOutput.h"

namespace TestSupport {

// A log output that keeps every line it is given, answers a chosen code, and can write into a
// trail shared with other outputs so that a test sees the order of calls across them.
class RecordingOutput final : public CX::Log::IOutput {
 public:
  explicit RecordingOutput(std::string name = "", std::string* trail = nullptr, uint32_t answer = 0)
      : name_(std::move(name)), trail_(trail), answer_(answer) {}

  CX::Result Write(uint32_t level, const char* tag, const char* line, uint64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line, length);
    levels_.push_back(level);
    tags_.emplace_back(tag != nullptr ? tag : "");
    if (trail_ != nullptr) *trail_ += name_ + "<" + std::string(line, length) + ">";
    return answer_ == 0 ? CX::Result::Ok() : CX::Result::Text(answer_, "recording output fails");
  }
  CX::Result Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++flushes_;
    if (trail_ != nullptr) *trail_ += name_ + "<flush>";
    return CX::Result::Code(answer_);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<uint32_t> Levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  std::vector<std::string> Tags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tags_;
  }
  int Flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::string* trail_;
  uint32_t answer_;
  std::vector<std::string> lines_;
  std::vector<uint32_t> levels_;
  std::vector<std::string> tags_;
  int flushes_ = 0;
};

}  // namespace TestSupport
