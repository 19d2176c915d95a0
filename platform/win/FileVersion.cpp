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

bool GetFileVersionInfoW(const char16_t* path, uint32_t handle, uint32_t size, void* data) {
  return Win::Ok(::GetFileVersionInfoW(Win::W(path), handle, size, data));
}

}  // namespace Platform
