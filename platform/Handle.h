#pragma once
#include <cstdint>

// Handles as the Windows calls hand them out: opaque values from one table for every kind of
// kernel object (files, events, threads, ports, sections, keys). See platform/emu/HandleTable.h.
namespace Platform {

using HANDLE = void*;
inline const HANDLE kInvalidHandleValue = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Closes any handle; false with error 6 for a handle that is not open (closing twice fails).
bool CloseHandle(HANDLE handle);

}  // namespace Platform
