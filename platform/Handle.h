#pragma once
#include <cstdint>

// Handles as the Windows calls hand them out: opaque values from one table for every kind of
// kernel object (files, events, threads, ports, sections, keys). See platform/emu/HandleTable.h.
namespace Platform {

using HANDLE = void*;
inline const HANDLE kInvalidHandleValue = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Closes any handle; false with error 6 for a handle that is not open (closing twice fails).
bool CloseHandle(HANDLE handle);

inline constexpr uint32_t kHandleFlagInherit = 0x1;
inline constexpr uint32_t kHandleFlagProtectFromClose = 0x2;
// The handle's flags; false with 6 for a handle that is not open. The emulated kernel keeps
// them as set and starts no processes, so there they change nothing else.
bool GetHandleInformation(HANDLE handle, uint32_t* flags);
// Sets the flags of `mask` to their values in `flags`; false with 6 for a handle that is not open.
bool SetHandleInformation(HANDLE handle, uint32_t mask, uint32_t flags);

}  // namespace Platform
