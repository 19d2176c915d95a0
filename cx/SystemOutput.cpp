/*
 * Converts each log line from UTF-8 to a wide string and hands it to the debugger; a failed
 * conversion outputs nothing.
 */
#include "cx/SystemOutput.h"

#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"
#include "platform/DebugOutput.h"

namespace CX::Log {

Result SystemOutput::Write(uint32_t /*level*/, const char* /*tag*/, const char* line, uint64_t length) {
  CX::WString wide;
  Result r = Str::UTF8ToWide(line, wide, length);
  if (!r.IsOk()) return r;
  Platform::OutputDebugStringW(wide.c_str());
  return Result::Ok();
}

}  // namespace CX::Log
