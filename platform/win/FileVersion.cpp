#include "platform/FileVersion.h"

#include "platform/win/Win32.h"

namespace Platform {

// zsdk.dll carries a real version resource (cmake/Version.rc.in), so version.dll reads it.
uint32_t GetFileVersionInfoSizeW(const char16_t* path, uint32_t* handle) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(Win::W(path), &ignored);
  if (handle != nullptr) *handle = 0;
  return size;
}

// The system copies what fits into a buffer too small; the kit is told 122 instead, as on Linux.
bool GetFileVersionInfoW(const char16_t* path, uint32_t handle, uint32_t size, void* data) {
  DWORD ignored = 0;
  const DWORD needed = ::GetFileVersionInfoSizeW(Win::W(path), &ignored);
  if (needed == 0) return false;
  if (size < needed) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return Win::Ok(::GetFileVersionInfoW(Win::W(path), handle, size, data));
}

}  // namespace Platform
