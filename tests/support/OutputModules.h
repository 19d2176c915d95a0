#pragma once
// The libraries of the build's output folder (the kit's and the test plug-ins), as a host sees
// them beside its executable.
#include <dlfcn.h>

#include <string>

namespace TestSupport {

// The full path of a library in the output folder.
inline std::string ModulePath(const std::string& name) { return std::string(ZSDK_OUT_DIR) + "/" + name; }

// Whether the process has the library loaded.
inline bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace TestSupport
