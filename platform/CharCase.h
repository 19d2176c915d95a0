#pragma once
#include <cstdint>

// The system's case conversion of wide text, as the kit falls back on it when the ntdll
// routines cannot be found.
namespace Platform {

// Converts a NUL-terminated text in place and returns it. A pointer whose value is below
// 0x10000 is taken as one UTF-16 unit instead, and the converted unit comes back the same way.
char16_t* CharUpperW(char16_t* text);
char16_t* CharLowerW(char16_t* text);

}  // namespace Platform
