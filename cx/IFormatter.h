#pragma once
#include <cstdint>

#include "cx/IOutput.h"
#include "cx/Result.h"

namespace CX::Log {

// Turns one formatted message into a line and hands it to an output.
class IFormatter {
 public:
  virtual ~IFormatter() = default;
  // `message` is NUL-terminated; `length` is its size in bytes. Returns the output's result.
  virtual Result Format(IOutput* output, uint32_t level, const char* tag, const char* message,
                        uint64_t length) = 0;
};

}  // namespace CX::Log
