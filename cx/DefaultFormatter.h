#pragma once
#include <cstdint>

#include "cx/IFormatter.h"

namespace CX::Log {

// Builds the kit's log line from parts chosen by a flag word, in this order: date, time of
// day, process id, thread id, level label, tag, message, line feed.
class DefaultFormatter final : public IFormatter {
 public:
  enum : uint32_t {
    kDate = 1,
    kTime = 2,
    kLevel = 4,
    kTag = 8,
    kLineFeed = 16,
    kThreadId = 32,
    kProcessId = 64,
  };
  // What the logger uses: date, time, level, tag and line feed.
  static constexpr uint32_t kDefaultFlags = 31;

  explicit DefaultFormatter(uint32_t flags = kDefaultFlags) : flags_(flags) {}

  Result Format(IOutput* output, uint32_t level, const char* tag, const char* message,
                uint64_t length) override;

  uint32_t GetFlags() const { return flags_; }

 private:
  uint32_t flags_;
};

}  // namespace CX::Log
