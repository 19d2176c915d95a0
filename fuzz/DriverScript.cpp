// Reads any text as a script for the emulated driver: every line becomes a step or an error
// that names it, and every step's verdict line can be written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/emu/DriverScript.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t last = 0;
  for (const Platform::Emu::ScriptStep& step : Platform::Emu::ParseScript(text)) {
    Require(step.line > last);
    last = step.line;
    using Kind = Platform::Emu::ScriptStep::Kind;
    if (step.kind == Kind::Error) {
      Require(step.name.rfind("line " + std::to_string(step.line) + ": ", 0) == 0);
      continue;
    }
    if (step.kind != Kind::Report) continue;
    Require(!step.name.empty());
    const Platform::Emu::OperationReport report;
    Require(Platform::Emu::VerdictLine(step.name, step.operation, report).rfind(step.name + " ", 0) == 0);
  }
  return 0;
}
