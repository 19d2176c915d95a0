// The demo host: loads libzsdk.so as an integrator's product would and shows what the kit does.
// It is a host program, not part of the kit, so it loads the library with the system's loader.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "sdk/Exports.h"

namespace {

using GetObjectFn = Z::IObject* (*)(const char*);

// The kit library sits beside the host executable.
std::string LibraryPath(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/libzsdk.so";
}

}  // namespace

int main(int /*argc*/, char** argv) {
  const std::string path = LibraryPath(argv[0]);
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "zsdk-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());
  auto getObject = reinterpret_cast<GetObjectFn>(dlsym(lib, "Z_GetObject"));
  if (getObject == nullptr) {
    std::fprintf(stderr, "zsdk-host: Z_GetObject is not exported\n");
    return 1;
  }
  for (const char* id : {"Z.SDK.SDK", "Z.SDK.LogConfig", "Z.Profiler.Time", "Z.No.Such"}) {
    Z::IObject* object = getObject(id);
    std::printf("Z_GetObject(\"%s\") -> %s\n", id, object ? "object" : "null");
  }
  dlclose(lib);
  return 0;
}
