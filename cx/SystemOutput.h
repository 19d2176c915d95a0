#pragma once
#include <cstdint>

#include "cx/IOutput.h"

namespace CX::Log {

// Sends each line to the debugger.
class SystemOutput final : public IOutput {
 public:
  // The conversion's failure (21, 22), else 0.
  Result Write(uint32_t level, const char* tag, const char* line, uint64_t length) override;
  Result Flush() override { return Result::Ok(); }
};

}  // namespace CX::Log
