#include "platform/CharCase.h"

#include "platform/win/Win32.h"

namespace Platform {

// A unit passed in the pointer's place goes through as it is; the system's call knows that form.
char16_t* CharUpperW(char16_t* text) { return reinterpret_cast<char16_t*>(::CharUpperW(Win::W(text))); }

char16_t* CharLowerW(char16_t* text) { return reinterpret_cast<char16_t*>(::CharLowerW(Win::W(text))); }

char* CharUpperA(char* text) { return ::CharUpperA(text); }

char* CharLowerA(char* text) { return ::CharLowerA(text); }

}  // namespace Platform
