/*
 * Moves value trees between memory and JSON files, for UTF-16 and UTF-8 paths. Both loads share
 * one template, which opens a stream and lets the target parse it. A UTF-8 save widens its path
 * and goes on through the UTF-16 save.
 */
#include "values/JSONFile.h"

#include <new>

#include "cx/Formatter.h"
#include "cx/SaveFile.h"
#include "cx/WideString.h"
#include "sdk/FileInputStream.h"
#include "sdk/StreamPath.h"
#include "values/JSONValueWriter.h"

namespace Z {
namespace {

// This overload pair lets the template pick the right opening call from the path's type alone.
uint32_t Open(IO::FileInputStream* stream, const char16_t* path) { return stream->Open(path); }
uint32_t Open(IO::FileInputStream* stream, const char* path) { return stream->OpenUTF8(path); }

template <typename Path>
uint32_t Read(IValue* target, Path path) {
  if (target == nullptr || path == nullptr) return 16;
  IO::FileInputStream* stream = IO::FileInputStream::Make(nullptr);
  if (stream == nullptr) return 22;
  uint32_t status = Open(stream, path);
  if (status == 0) status = target->ReadJSON(stream);
  // Reached after a failed open or parse too, so the stream's reference is given back either way.
  stream->Release();
  return status;
}

}  // namespace

uint32_t SaveJSONFile(const IValue* value, const char16_t* path) {
  if (value == nullptr || path == nullptr) return 16;
  Z::String text;
  CX::Str::Detail::StringTarget<Z::String> target(text);
  if (const uint32_t status = JSONValueWriter::WriteTo(value, target, 0)) return status;
  return CX::IO::SaveFile(path, text.data(), text.size()).code;
}

uint32_t SaveJSONFile(const IValue* value, const char* path) {
  // Checked before the conversion reads the path; a null value is left to the UTF-16 overload,
  // which answers 16.
  if (path == nullptr) return 16;
  Z::WString wide;
  try {
    IO::ToStreamPath(path, wide);
  } catch (const std::bad_alloc&) {
    return 22;
  }
  return SaveJSONFile(value, wide.c_str());
}

uint32_t ReadJSONFile(IValue* target, const char16_t* path) { return Read(target, path); }
uint32_t ReadJSONFile(IValue* target, const char* path) { return Read(target, path); }

}  // namespace Z
