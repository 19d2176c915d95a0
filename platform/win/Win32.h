#pragma once
// The Windows backend's one way in to the system headers, and the casts between the kit's
// shapes (char16_t text, its own handle and record types) and the system's.
#include <windows.h>
// After windows.h, which it needs: the SID text conversions.
#include <sddl.h>

#include <cstdint>

namespace Platform::Win {

// Wide text is UTF-16 on both sides; only the character type's name differs.
inline const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* W(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

inline bool Ok(BOOL result) { return result != FALSE; }

}  // namespace Platform::Win
