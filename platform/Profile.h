#pragma once
#include <cstdint>

// Initialization-file reads shaped like the Windows profile calls the kit makes.
namespace Platform {

// The integer of `keyName` under `[appName]` in the file, or `defaultValue` when the file, the
// section, the key or its value is missing (the last error is then 2 for a missing file).
// Section and key names compare without case; the value is read as RtlUnicodeStringToInteger
// reads decimal text: blanks, an optional sign, the leading digits, 0 when there are none.
// The file is UTF-16LE with its byte-order mark, or 8-bit text. A file name may end in an
// alternate data stream, "C:\dir\app.exe:Zone.Identifier"; on Linux the stream is the host file
// beside the file's own, named with the same suffix.
uint32_t GetPrivateProfileIntW(const char16_t* appName, const char16_t* keyName, int32_t defaultValue,
                               const char16_t* fileName);

}  // namespace Platform
