#pragma once
#include <cstdint>

#include "cx/WideString.h"

namespace Z::Debug {

// The full file name of the kit's own module. When the name cannot be had (or does not fit in
// 32768 characters) the string is left as it was. Always 0.
uint32_t GetModuleFileNameString(WString& fileName);

}  // namespace Z::Debug
