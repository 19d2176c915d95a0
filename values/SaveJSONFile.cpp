/*
 * Renders a value as JSON in memory, then hands the finished text to the save call; the
 * narrow-path overload converts its path and forwards.
 */
#include "values/SaveJSONFile.h"

#include <new>

#include "cx/Formatter.h"
#include "cx/SaveFile.h"
#include "cx/WideString.h"
#include "sdk/StreamPath.h"
#include "values/JSONValueWriter.h"

namespace Z {

uint32_t SaveJSONFile(const IValue* value, const char16_t* path) {
  if (value == nullptr || path == nullptr) return 16;
  Z::String text;
  CX::Str::Detail::StringTarget<Z::String> target(text);
  if (const uint32_t status = JSONValueWriter::WriteTo(value, target, 0)) return status;
  return CX::IO::SaveFile(path, text.data(), text.size()).code;
}

uint32_t SaveJSONFile(const IValue* value, const char* path) {
  if (path == nullptr) return 16;
  Z::WString wide;
  try {
    IO::ToStreamPath(path, wide);
  } catch (const std::bad_alloc&) {
    // Running out of memory during path conversion becomes a status, like the other failures here.
    return 22;
  }
  return SaveJSONFile(value, wide.c_str());
}

}  // namespace Z
