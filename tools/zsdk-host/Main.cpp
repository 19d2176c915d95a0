// The demo host: loads the kit's library (libzsdk.so, or zsdk.dll on Windows) as an integrator's
// product would and shows what the kit does. It is a host program, not part of the kit, so it
// loads the library with the system's loader.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cx/CRC32.h"
#include "cx/Formatter.h"
#include "cx/UTF8Wildcard.h"
#include "cx/Utf8Conversion.h"
#include "cx/WideToUtf8.h"
#include "sdk/Exports.h"
#include "sdk/ILogConfig.h"
#include "sdk/ISDK.h"
#include "sdk/ISDKInternal.h"
#include "sdk/ISDKStartWithConfigs.h"
#include "sdk/QueryInterface.h"

namespace {

using GetObjectFn = Z::IObject* (*)(const char*);

#if defined(_WIN32)
constexpr const char* kLibraryName = "zsdk.dll";
void* OpenLibrary(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void CloseLibrary(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
std::string LoadError() { return "error " + std::to_string(GetLastError()); }
void DefaultDebugOutput() {
  if (std::getenv("ZSDK_DEBUG_OUTPUT") == nullptr) _putenv_s("ZSDK_DEBUG_OUTPUT", "stderr");
}
// The C runtime here has no line buffering; unbuffered keeps the lines in order with stderr's.
void LineBufferedStdout() { setvbuf(stdout, nullptr, _IONBF, 0); }
#else
constexpr const char* kLibraryName = "libzsdk.so";
void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Symbol(void* lib, const char* name) { return dlsym(lib, name); }
void CloseLibrary(void* lib) { dlclose(lib); }
std::string LoadError() { return dlerror(); }
void DefaultDebugOutput() { setenv("ZSDK_DEBUG_OUTPUT", "stderr", 0); }
void LineBufferedStdout() { setvbuf(stdout, nullptr, _IOLBF, 0); }
#endif

// The kit library sits beside the host executable.
std::string LibraryPath(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.find_last_of("/\\");
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kLibraryName;
}

// The configuration a host passes: each plug-in's "config" by its class id.
constexpr const char* kConfiguration = R"({
  "plugins": [
    {"name": "Z.TaskExecutor.TaskExecutor", "config": {"threads": 2}},
    {"name": "Z.Events.Manager"}
  ]
})";

// Starts the SDK as a host does, with the plug-ins the library has so far, and stops it. The
// kit logs at the information level to the debugger output, which this host sends to stderr.
void RunSDK(GetObjectFn getObject) {
  Z::IObject* logObject = getObject("Z.SDK.LogConfig");
  auto* logConfig = Z::QueryInterface<Z::SDK::ILogConfig>(logObject);
  if (logObject != nullptr) logObject->Release();
  if (logConfig != nullptr) {
    (void)logConfig->SetLevel(3);
    (void)logConfig->SetOutput(1);
  }
  std::fflush(stdout);
  Z::IObject* object = getObject("Z.SDK.SDK");
  auto* sdk = Z::QueryInterface<Z::SDK::ISDK>(object);
  auto* withConfigs = Z::QueryInterface<Z::SDK::ISDKStartWithConfigs>(object);
  auto* internal = Z::QueryInterface<Z::SDK::ISDKInternal>(object);
  if (object != nullptr) object->Release();
  if (sdk == nullptr || withConfigs == nullptr || internal == nullptr) {
    std::fprintf(stderr, "zsdk-host: the SDK object offers no ISDK\n");
    return;
  }
  std::printf("sdk:\n");
  const Z::SDK::PluginEntry plugins[] = {
      {nullptr, "Z.TaskExecutor.TaskExecutor", nullptr},
      {nullptr, "Z.Events.Manager", nullptr},
  };
  const uint32_t started = sdk->StartList(plugins, 2);
  Z::String folder;
  (void)Z::Str::WideToUtf8(sdk->GetDataFolder(), folder);
  std::printf("  StartList(task executor, event bus) -> %u, started %s, state %u, data folder %s\n", started,
              sdk->IsStarted() ? "yes" : "no", internal->GetState(), folder.c_str());
  const uint32_t stopped = sdk->Stop();
  std::printf("  Stop -> %u, started %s\n", stopped, sdk->IsStarted() ? "yes" : "no");

  // The default list names plug-ins the library does not have yet, so this start fails on the
  // first of them and leaves nothing behind.
  const Z::SDK::StartOptions options{Z::SDK::kNoDriver, nullptr};
  const uint32_t defaults = withConfigs->StartWithConfigs(plugins, 2, &options, kConfiguration);
  std::printf("  StartWithConfigs(defaults + task executor, event bus, configuration) -> %u, started %s\n",
              defaults, sdk->IsStarted() ? "yes" : "no");
  if (defaults == 0) std::printf("  Stop -> %u\n", sdk->Stop());
  if (logConfig != nullptr) logConfig->Release();
  internal->Release();
  withConfigs->Release();
  sdk->Release();
}

// Asks the loaded library for the objects a host asks for.
int ShowEntry(const std::string& path) {
  void* lib = OpenLibrary(path);
  if (lib == nullptr) {
    std::fprintf(stderr, "zsdk-host: cannot load %s: %s\n", path.c_str(), LoadError().c_str());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());
  auto getObject = reinterpret_cast<GetObjectFn>(Symbol(lib, "Z_GetObject"));
  if (getObject == nullptr) {
    std::fprintf(stderr, "zsdk-host: Z_GetObject is not exported\n");
    CloseLibrary(lib);
    return 1;
  }
  for (const char* id : {"Z.SDK.SDK", "Z.SDK.LogConfig", "Z.Profiler.Time", "Z.No.Such"}) {
    Z::IObject* object = getObject(id);
    std::printf("  Z_GetObject(\"%s\") -> %s\n", id, object ? "an object" : "null");
    if (object != nullptr) object->Release();
  }
  RunSDK(getObject);
  CloseLibrary(lib);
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
  // The kit's debugger output, which no debugger receives here, goes to stderr.
  DefaultDebugOutput();
  LineBufferedStdout();
  if (ShowEntry(LibraryPath(argv[0])) != 0) return 1;
  ShowFoundation();
  return 0;
}
