/*
 * Closes handles and reads or sets their flags. Only closing looks for a test route behind the
 * handle; the flag calls go straight to the system.
 */
#include "platform/Handle.h"

#include "platform/FilterRoute.h"
#include "platform/win/Win32.h"

namespace Platform {

bool CloseHandle(HANDLE handle) {
  if (IFilterRoute* route = FilterRouteOf(handle)) return route->Close(handle);
  return Win::Ok(::CloseHandle(handle));
}

bool GetHandleInformation(HANDLE handle, uint32_t* flags) {
  DWORD value = 0;
  if (!::GetHandleInformation(handle, &value)) return false;
  if (flags != nullptr) *flags = value;
  return true;
}

bool SetHandleInformation(HANDLE handle, uint32_t mask, uint32_t flags) {
  return Win::Ok(::SetHandleInformation(handle, mask, flags));
}

}  // namespace Platform
