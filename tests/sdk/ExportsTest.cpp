#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "sdk/Exports.h"

namespace {

// The shared library exports its entry by name and nothing else a host could bind to by mistake.
TEST(Exports, SharedLibraryExportsTheEntry) {
  const std::string path = std::string(ZSDK_OUT_DIR) + "/libzsdk.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "Z_GetObject"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN8Platform12GetLastErrorEv"), nullptr);
  dlclose(lib);
}

}  // namespace
