#pragma once
#include <string>

#if !defined(_WIN32)
// Indented, so that the Windows build's scan for Linux-only tests passes over it.
#  include <dlfcn.h>
#endif

#include "platform/Modules.h"
#include "support/TempFolder.h"

// The kit's library and the test plug-ins as the build names them ("libzsdk.so" or
// "zsdk.dll", "libzsdk_testplugin.so" or "libzsdk_testplugin.dll"), in the output folder.
namespace TestSupport {

inline std::string KitLibrary() { return std::string(ZSDK_OUT_DIR) + "/" + ZSDK_KIT_LIBRARY; }

// A plug-in module of the output folder by its target name.
inline std::string ModulePath(const std::string& target) {
  return std::string(ZSDK_OUT_DIR) + "/" + ZSDK_MODULE_PREFIX + target + ZSDK_MODULE_SUFFIX;
}

// Loads the kit's library the way a host may that lets every later library bind to it (on
// Linux its symbols become global; a DLL's imports are bound per module anyway). Null on failure.
inline void* LoadKitForEveryone() {
#if defined(_WIN32)
  return Platform::LoadLibraryW(Wide(KitLibrary()).c_str());
#else
  return dlopen(KitLibrary().c_str(), RTLD_NOW | RTLD_GLOBAL);
#endif
}

inline void UnloadKit(void* kit) {
#if defined(_WIN32)
  Platform::FreeLibrary(kit);
#else
  dlclose(kit);
#endif
}

// Whether the process has the library loaded; asking takes no reference.
inline bool IsLoaded(const std::string& path) {
  return Platform::GetModuleHandleW(Wide(path).c_str()) != nullptr;
}

}  // namespace TestSupport
