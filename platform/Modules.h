#pragma once
#include <cstdint>

// Module calls shaped like the Windows ones the kit makes. Loaded libraries are shared objects
// (dlopen); the system libraries the kit looks up by name ("ntdll.dll", "version.dll") are the
// emulated kernel's tables (platform/emu/SystemModules.h).
namespace Platform {

using HMODULE = void*;
using FARPROC = void (*)();

// The file name of the kit's own library as the build makes it, and the separator the kit
// joins host paths with.
#if defined(_WIN32)
inline constexpr char16_t kKitLibraryName[] = u"zsdk.dll";
inline constexpr char16_t kHostPathSeparator = u'\\';
#else
inline constexpr char16_t kKitLibraryName[] = u"libzsdk.so";
inline constexpr char16_t kHostPathSeparator = u'/';
#endif

enum : uint32_t {
  kGetModuleHandleExFlagPin = 1,
  kGetModuleHandleExFlagUnchangedRefcount = 2,
  kGetModuleHandleExFlagFromAddress = 4,
};

// The path as given (UTF-16; a Windows form goes through the volume namespace), loaded with
// everything bound at once and its symbols kept to itself. Null with 126 when there is no such
// file, 193 when it is no loadable library.
HMODULE LoadLibraryW(const char16_t* path);
// Only the module's own exports (not those of the libraries it depends on); 127 when missing.
FARPROC GetProcAddress(HMODULE module, const char* name);
// A failure keeps the module loaded.
bool FreeLibrary(HMODULE module);
// Null names the host executable. The reference count is not changed.
HMODULE GetModuleHandleW(const char16_t* name);
// With kGetModuleHandleExFlagFromAddress, `nameOrAddress` is an address inside the module.
bool GetModuleHandleExW(uint32_t flags, const void* nameOrAddress, HMODULE* module);
// Null names the host executable (/proc/self/exe). A full path; a buffer that is too small gets
// the truncated, terminated path, the result is `size` and the error 122.
uint32_t GetModuleFileNameW(HMODULE module, char16_t* fileName, uint32_t size);
// The module that holds the kit itself (the library, or the program it is linked into).
HMODULE GetKitModule();

namespace TestHooks {
// Makes every FreeLibrary of a loaded library fail with that error (0: normal again); the
// library stays loaded, as after a real failure.
void FailFreeLibrary(uint32_t error);
// Asked by both backends' FreeLibrary: the error to fail with, or 0.
uint32_t FreeLibraryFailure();
}  // namespace TestHooks

}  // namespace Platform
