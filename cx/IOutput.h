#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::Log {

// Where the logger's lines go. Called inside the logger's lock: an output, and everything it
// calls, must never log.
class IOutput {
 public:
  virtual ~IOutput() = default;
  // One finished line of `length` bytes (not terminated by the length, though formatters add
  // a NUL after it).
  virtual Result Write(uint32_t level, const char* tag, const char* line, uint64_t length) = 0;
  virtual Result Flush() = 0;
};

}  // namespace CX::Log
