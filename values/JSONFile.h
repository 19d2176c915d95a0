#pragma once
// Value trees to and from JSON files.
#include <cstdint>

#include "values/IValue.h"

namespace Z {

// Replaces a file with a value's JSON text in the kit's one layout. The whole text is made
// first and the file is touched only then, through the foundation's save path, so a value the
// writer refuses, a full disk or a crash leaves the file saved before. 0; the writer's status
// (Z::JSONValueWriter); or the save path's (cx/SaveFile.h).
uint32_t SaveJSONFile(const IValue* value, const char16_t* path);
// Reads a JSON file into the target through the kit's file stream and JSON reader. 0; 13 when
// the file cannot be opened; 22 without memory; the reader's status, the target then holding
// what was read before the failure.
uint32_t ReadJSONFile(IValue* target, const char16_t* path);
// The same for UTF-8 paths, taken as the kit's file streams take them (sdk/StreamPath.h).
uint32_t SaveJSONFile(const IValue* value, const char* path);
uint32_t ReadJSONFile(IValue* target, const char* path);

}  // namespace Z
