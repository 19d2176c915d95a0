#pragma once
#include <cstdint>

// The system's case conversion of wide and ANSI text, as the kit falls back on it when the
// ntdll routines cannot be found.
namespace Platform {

// Converts a NUL-terminated text in place and returns it. A pointer whose value is below
// 0x10000 is taken as one UTF-16 unit instead, and the converted unit comes back the same way.
char16_t* CharUpperW(char16_t* text);
char16_t* CharLowerW(char16_t* text);

// The same for text of the ANSI code page (1252); a pointer below 0x10000 carries one byte.
char* CharUpperA(char* text);
char* CharLowerA(char* text);

}  // namespace Platform
