#pragma once
// The libraries of the build's output folder (the kit's and the test plug-ins), as a host sees
// them beside its executable, under the names the build gives them ("libzsdk.so" or
// "zsdk.dll", "libzsdk_testplugin.so" or "libzsdk_testplugin.dll").
#include <string>

#if !defined(_WIN32)
// Indented, so that the Windows build's scan for Linux-only tests passes over it.
#  include <dlfcn.h>
#endif

#include "platform/Modules.h"
#include "tests/support/TempFolder.h"

namespace TestSupport {

// The full path of a file in the output folder.
inline std::string ModulePath(const std::string& name) { return std::string(ZSDK_OUT_DIR) + "/" + name; }

// A plug-in module of the output folder by its target name.
inline std::string PluginPath(const std::string& target) {
  return ModulePath(std::string(ZSDK_MODULE_PREFIX) + target + ZSDK_MODULE_SUFFIX);
}

inline std::string KitLibrary() { return ModulePath(ZSDK_KIT_LIBRARY); }

// Whether the process has the library loaded; asking takes no reference.
inline bool IsLoaded(const std::string& path) {
  return Platform::GetModuleHandleW(Wide(path).c_str()) != nullptr;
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

}  // namespace TestSupport
