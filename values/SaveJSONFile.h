#pragma once
#include <cstdint>

#include "values/IValue.h"

namespace Z {

// Replaces a file with a value's JSON text in the kit's one layout. The whole text is made
// first and the file is touched only then, through the foundation's save path, so a value the
// writer refuses, a full disk or a crash leaves the file saved before. 0; the writer's status
// (Z::JSONValueWriter); or the save path's (cx/SaveFile.h).
uint32_t SaveJSONFile(const IValue* value, const char16_t* path);
// The same for a UTF-8 path, taken as the kit's file streams take one (sdk/StreamPath.h).
uint32_t SaveJSONFile(const IValue* value, const char* path);

}  // namespace Z
