#include "platform/LastError.h"

#include "platform/win/Win32.h"

namespace Platform {

// The real calls set the thread's error themselves, so both sides share the system's slot.
uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t error) { ::SetLastError(error); }

}  // namespace Platform
