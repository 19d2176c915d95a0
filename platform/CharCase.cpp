/*
 * Maps text one unit or byte at a time in place, so its length does not change and no buffer is
 * needed.
 */
#include "platform/CharCase.h"

#include "platform/emu/Text.h"

namespace Platform {
namespace {

template <char16_t (*Map)(char16_t)>
char16_t* Convert(char16_t* text) {
  const auto value = reinterpret_cast<uintptr_t>(text);
  // Windows keeps the lowest 64 KB of addresses unmapped, so such a value cannot point at text:
  // 0x61 is the unit itself. Null also goes this way and is not dereferenced.
  if (value < 0x10000) return reinterpret_cast<char16_t*>(static_cast<uintptr_t>(Map(static_cast<char16_t>(value))));
  for (char16_t* p = text; *p != 0; ++p) *p = Map(*p);
  return text;
}

// As on Windows, only the low byte of a small pointer is the character.
template <uint8_t (*Map)(uint8_t)>
char* ConvertAnsi(char* text) {
  const auto value = reinterpret_cast<uintptr_t>(text);
  if (value < 0x10000) return reinterpret_cast<char*>(static_cast<uintptr_t>(Map(static_cast<uint8_t>(value))));
  for (char* p = text; *p != 0; ++p) *p = static_cast<char>(Map(static_cast<uint8_t>(*p)));
  return text;
}

}  // namespace

char16_t* CharUpperW(char16_t* text) { return Convert<Emu::UpCase>(text); }

char16_t* CharLowerW(char16_t* text) { return Convert<Emu::DownCase>(text); }

char* CharUpperA(char* text) { return ConvertAnsi<Emu::UpCaseAnsi>(text); }

char* CharLowerA(char* text) { return ConvertAnsi<Emu::DownCaseAnsi>(text); }

}  // namespace Platform
