/*
 * Loads, finds and frees modules and looks up their procedures through the system loader.
 * GetProcAddress first offers the lookup to KitShaped, which swaps in the kit's own versions of
 * two ntdll procedures, so code that resolves them at run time gets the same behaviour as code
 * that calls them directly.
 */
#include "platform/Modules.h"

#include <cstring>

#include "platform/ImageResources.h"
#include "platform/Native.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

// ntdll procedures whose kit shape differs from the system's, answered with the kit's own: the
// resource search takes the image's extent, and sections are viewed as the file's bytes.
FARPROC KitShaped(HMODULE module, const char* name) {
  static const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (module != ntdll) return nullptr;
  if (std::strcmp(name, "LdrResSearchResource") == 0) return reinterpret_cast<FARPROC>(&LdrResSearchResource);
  if (std::strcmp(name, "NtCreateSection") == 0) return reinterpret_cast<FARPROC>(&NtCreateSection);
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(const char16_t* path) {
  if (path == nullptr || *path == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::LoadLibraryW(Win::W(path));
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  // This test has to come before KitShaped, whose strcmp would read an ordinal such as 5 as an
  // address.
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // null, or an ordinal
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Null stands for the program's own executable.
  if (module == nullptr) module = ::GetModuleHandleW(nullptr);
  if (const FARPROC own = KitShaped(module, name)) return own;
  return reinterpret_cast<FARPROC>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}

bool FreeLibrary(HMODULE module) {
  // A failure injected here leaves the module's reference count as it was.
  if (const uint32_t failure = TestHooks::FreeLibraryFailure()) {
    ::SetLastError(failure);
    return false;
  }
  return Win::Ok(::FreeLibrary(static_cast<::HMODULE>(module)));
}

HMODULE GetModuleHandleW(const char16_t* name) { return ::GetModuleHandleW(Win::W(name)); }

bool GetModuleHandleExW(uint32_t flags, const void* nameOrAddress, HMODULE* module) {
  if (module == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ::HMODULE found = nullptr;
  // With the from-address flag, nameOrAddress is an address inside the module, not text; the cast
  // only fits the parameter type. A failed lookup stores null in *module.
  const bool ok = ::GetModuleHandleExW(flags, static_cast<const wchar_t*>(nameOrAddress), &found);
  *module = found;
  return ok;
}

uint32_t GetModuleFileNameW(HMODULE module, char16_t* fileName, uint32_t size) {
  return ::GetModuleFileNameW(static_cast<::HMODULE>(module), Win::W(fileName), size);
}

}  // namespace Platform
