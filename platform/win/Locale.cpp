/*
 * Passes on the system's default UI language and ANSI code page unchanged.
 */
#include "platform/Locale.h"

#include "platform/win/Win32.h"

namespace Platform {

uint16_t GetSystemDefaultUILanguage() { return ::GetSystemDefaultUILanguage(); }

uint32_t GetACP() { return ::GetACP(); }

}  // namespace Platform
