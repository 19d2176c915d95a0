#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Small UTF-16/UTF-8 helpers for the emulated kernel: paths, key names and module names cross
// from the kit's UTF-16 into the host's UTF-8 here. They allocate with the standard allocator on
// purpose, so that the platform layer never depends on the kit's heaps.
namespace Platform::Emu {

// An unpaired surrogate becomes U+FFFD; never fails.
std::string ToUtf8(std::u16string_view text);
// False for ill-formed UTF-8 (host names that have no UTF-16 form are not matched at all).
bool FromUtf8(std::string_view text, std::u16string& out);
// The length of a NUL-terminated UTF-16 text.
size_t Length(const char16_t* text);

// Upper-case mapping used wherever Windows compares names without case: ASCII, Latin-1, Greek
// and Cyrillic, which is what the kit's own keys, values and paths use.
char16_t UpCase(char16_t c);
char16_t DownCase(char16_t c);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
std::u16string UpCased(std::u16string_view text);

// Case mapping of one byte of the ANSI code page (1252): ASCII, the Latin-1 letters and the
// pairs 8A/9A, 8C/9C, 8E/9E and 9F/FF. Bytes without a counterpart stay as they are.
uint8_t UpCaseAnsi(uint8_t c);
uint8_t DownCaseAnsi(uint8_t c);

}  // namespace Platform::Emu
