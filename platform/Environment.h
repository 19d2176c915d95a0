#pragma once
#include <cstdint>

#include "platform/Handle.h"

// The system's environment in the shape of the Windows user-environment calls, in the one form
// the kit uses: without a user token and without the calling process's own variables, so that
// only the system's variables are known. The system variables are the values (REG_SZ and
// REG_EXPAND_SZ, kept as stored) of the registry key kSystemEnvironmentKey under
// HKEY_LOCAL_MACHINE, over a fixed set that a Windows installation on C: has:
//   SystemRoot=C:\Windows  windir=C:\Windows  SystemDrive=C:  ProgramData=C:\ProgramData
//   ProgramFiles=C:\Program Files  ComSpec=C:\Windows\system32\cmd.exe
//   Path=C:\Windows\system32;C:\Windows;C:\Windows\System32\Wbem
//   TEMP=C:\Windows\TEMP  TMP=C:\Windows\TEMP
// A registry value replaces the fixed variable of the same name (names compare without case).
namespace Platform {

inline constexpr const char16_t* kSystemEnvironmentKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A block of "NAME=VALUE" texts, each ended by a NUL, the last followed by one more NUL, in
// case-insensitive name order, for DestroyEnvironmentBlock to free. Only a null token and
// `inherit` false are offered (87 otherwise). CallFaults: "CreateEnvironmentBlock".
bool CreateEnvironmentBlock(void** environment, HANDLE token, bool inherit);
// 87 for null.
bool DestroyEnvironmentBlock(void* environment);

// Replaces each %NAME% that names a system variable (without case) by its value, in one pass:
// a value is not expanded again. A reference to an unknown name stays as written, percent
// signs included, and a lone percent sign is copied. `size` counts the destination's
// characters (bytes in the narrow form, which reads the text as UTF-8 bytes); false with 122
// when the result and its NUL do not fit, 87 for a token or a null text. CallFaults:
// "ExpandEnvironmentStringsForUserW", "ExpandEnvironmentStringsForUserA".
bool ExpandEnvironmentStringsForUserW(HANDLE token, const char16_t* source, char16_t* destination, uint32_t size);
bool ExpandEnvironmentStringsForUserA(HANDLE token, const char* source, char* destination, uint32_t size);

// The system directory, "C:\Windows\System32" in the emulation: the characters written without
// the NUL, or, when `size` is too small, the characters needed with it (nothing is written).
uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size);

}  // namespace Platform
