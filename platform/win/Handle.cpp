#include "platform/Handle.h"

#include "platform/win/Win32.h"

namespace Platform {

bool CloseHandle(HANDLE handle) { return Win::Ok(::CloseHandle(handle)); }

}  // namespace Platform
