// The demo host: loads libzsdk.so as an integrator's product would and shows what the kit does.
// It is a host program, not part of the kit, so it loads the library with the system's loader.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cx/CRC32.h"
#include "cx/Formatter.h"
#include "cx/UTF8Wildcard.h"
#include "cx/Utf8Conversion.h"
#include "sdk/Exports.h"

namespace {

using GetObjectFn = Z::IObject* (*)(const char*);

// The kit library sits beside the host executable.
std::string LibraryPath(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/libzsdk.so";
}

// Asks the loaded library for the objects a host asks for.
int ShowEntry(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "zsdk-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());
  auto getObject = reinterpret_cast<GetObjectFn>(dlsym(lib, "Z_GetObject"));
  if (getObject == nullptr) {
    std::fprintf(stderr, "zsdk-host: Z_GetObject is not exported\n");
    dlclose(lib);
    return 1;
  }
  for (const char* id : {"Z.SDK.SDK", "Z.SDK.LogConfig", "Z.Profiler.Time", "Z.No.Such"}) {
    Z::IObject* object = getObject(id);
    std::printf("  Z_GetObject(\"%s\") -> %s\n", id, object ? "an object" : "null");
  }
  dlclose(lib);
  return 0;
}

// The foundation's text services, called from the kit's own static library.
void ShowFoundation() {
  std::printf("foundation:\n");
  std::string line;
  const uint32_t status = CX::Str::Format(line, "pid {1:' '6} handle {2:X} '{3:|'.'12}' {4:.3}",
                                          uint32_t{4242}, uint32_t{0xBEEF}, "centred", 3.14159);
  std::printf("  formatter (status %u): %s\n", status, line.c_str());

  const char* path = "C:\\Windows\\System32\\NOTEPAD.EXE";
  for (const char* pattern : {"c:\\windows\\*\\notepad.exe", "C:\\*.EXE", "C:\\**.EXE"}) {
    const bool match = Z::Str::UTF8WildcardMatch(path, path + std::strlen(path), pattern,
                                                 pattern + std::strlen(pattern), true);
    std::printf("  wildcard %-28s on %s: %s\n", pattern, path, match ? "match" : "no match");
  }

  const char* check = "123456789";
  std::printf("  CRC-32(\"%s\") = %08X\n", check, Z::Util::CRC32(check, 9, 0));

  Z::WString wide;
  const char* text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";
  const uint32_t converted = Z::Str::UTF8ToWString(text, wide);
  std::printf("  UTF-8 %zu bytes -> UTF-16 %zu units (status %u)\n", std::strlen(text), wide.size(),
              converted);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  if (ShowEntry(LibraryPath(argv[0])) != 0) return 1;
  ShowFoundation();
  return 0;
}
