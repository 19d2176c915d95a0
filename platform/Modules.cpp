#include "platform/Modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/LastError.h"
#include "platform/emu/FileObject.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/SystemModules.h"
#include "platform/emu/Text.h"

namespace Platform {
namespace {

using Emu::SystemModules;

// Libraries the calls below handed out. A module with references holds that many dlopen
// references of ours; one known only by name is checked again before each use, so that a stale
// handle is refused instead of reaching freed loader data.
struct Entry {
  std::string path;  // the loader's name for it, "" for the executable
  uint32_t references = 0;
};

struct Known {
  std::mutex mutex;
  std::map<void*, Entry> modules;
};

// The libraries handed out so far.
Known& KnownModules() {
  static Known* known = Emu::Immortal(new Known());  // modules outlive statics
  return *known;
}

// The executable's own handle.
void* MainProgram() {
  static void* main = ::dlopen(nullptr, RTLD_LAZY);
  return main;
}

// The loader's file name of a library, "" for the executable.
std::string LoaderName(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

// Notes a handle handed out, with one more reference when we took one.
void Remember(void* handle, bool reference) {
  Known& known = KnownModules();
  std::lock_guard<std::mutex> lock(known.mutex);
  Entry& entry = known.modules[handle];
  if (entry.path.empty()) entry.path = handle == MainProgram() ? std::string() : LoaderName(handle);
  if (reference) ++entry.references;
}

// Whether the handle still names a loaded library.
bool Valid(void* handle) {
  if (handle == MainProgram()) return true;
  std::string path;
  {
    Known& known = KnownModules();
    std::lock_guard<std::mutex> lock(known.mutex);
    const auto it = known.modules.find(handle);
    if (it == known.modules.end()) return false;
    if (it->second.references > 0) return true;
    path = it->second.path;
  }
  if (path.empty()) return false;
  void* again = ::dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (!again) return false;
  ::dlclose(again);
  return again == handle;
}

// A module name or path as a host path: Windows forms through the volume namespace.
bool HostName(const char16_t* name, std::string& out) {
  const std::u16string_view n(name);
  const bool windows = (!n.empty() && n[0] == u'\\') || (n.size() >= 2 && n[1] == u':');
  if (!windows) {
    out = Emu::ToUtf8(n);
    return true;
  }
  const Emu::ResolvedPath resolved = Emu::ResolveFilePath(name);
  if (resolved.error != 0 || resolved.parentMissing) return false;
  out = resolved.host;
  return true;
}

// The host executable's path.
std::string ExecutablePath() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// A canonical absolute form of a loader path.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

}  // namespace

HMODULE LoadLibraryW(const char16_t* path) {
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const std::u16string_view name(path);
  if (name.find_first_of(u"/\\") == std::u16string_view::npos) {
    if (const auto* system = SystemModules::Instance().Find(name)) return const_cast<SystemModules::Module*>(system);
  }
  std::string host;
  if (!HostName(path, host)) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    ::dlerror();
    struct stat st;
    const bool present = ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    SetLastError(present ? kErrorBadExeFormat : kErrorModNotFound);
    return nullptr;
  }
  Remember(handle, true);
  return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // null, or an ordinal
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  SystemModules& system = SystemModules::Instance();
  if (system.IsModule(module)) {
    const auto procedure = system.Resolve(module, name);
    if (!procedure) SetLastError(kErrorProcNotFound);
    return procedure;
  }
  if (!module) module = MainProgram();
  if (!Valid(module)) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(module, name);
  link_map* owner = nullptr;
  link_map* self = nullptr;
  Dl_info info;
  const bool own = symbol && ::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) &&
                   ::dlinfo(module, RTLD_DI_LINKMAP, &self) == 0 && owner == self;
  if (!own) {
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

bool FreeLibrary(HMODULE module) {
  if (SystemModules::Instance().IsModule(module)) return true;
  if (const uint32_t failure = TestHooks::FreeLibraryFailure()) {
    SetLastError(failure);
    return false;
  }
  Known& known = KnownModules();
  std::lock_guard<std::mutex> lock(known.mutex);
  const auto it = known.modules.find(module);
  if (it == known.modules.end() || it->second.references == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (::dlclose(module) != 0) {
    ::dlerror();
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  --it->second.references;
  return true;
}

HMODULE GetModuleHandleW(const char16_t* name) {
  if (!name) return MainProgram();
  if (const auto* system = SystemModules::Instance().Find(name)) return const_cast<SystemModules::Module*>(system);
  std::string host;
  void* handle = HostName(name, host) ? ::dlopen(host.c_str(), RTLD_NOLOAD | RTLD_LAZY) : nullptr;
  if (!handle) {
    ::dlerror();
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  ::dlclose(handle);  // NOLOAD took a reference; this call must not keep one
  Remember(handle, false);
  return handle;
}

bool GetModuleHandleExW(uint32_t flags, const void* nameOrAddress, HMODULE* module) {
  if (!module) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *module = nullptr;
  void* handle = nullptr;
  if (flags & kGetModuleHandleExFlagFromAddress) {
    Dl_info info;
    link_map* map = nullptr;
    if (!nameOrAddress || !::dladdr1(nameOrAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
      SetLastError(kErrorModNotFound);
      return false;
    }
    handle = map;
    if (handle != MainProgram()) Remember(handle, false);
  } else {
    handle = GetModuleHandleW(static_cast<const char16_t*>(nameOrAddress));
    if (!handle) return false;
    if (SystemModules::Instance().IsModule(handle)) {
      *module = handle;
      return true;
    }
  }
  if (!(flags & (kGetModuleHandleExFlagUnchangedRefcount | kGetModuleHandleExFlagPin)) && handle != MainProgram()) {
    const std::string path = LoaderName(handle);
    void* again = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (again != handle) {
      if (again) ::dlclose(again);
      SetLastError(kErrorModNotFound);
      return false;
    }
    Remember(handle, true);
  }
  *module = handle;
  return true;
}

uint32_t GetModuleFileNameW(HMODULE module, char16_t* fileName, uint32_t size) {
  std::u16string wide;
  if (SystemModules::Instance().IsModule(module)) {
    wide = SystemModules::Instance().FileName(module);
  } else {
    std::string path;
    if (!module || module == MainProgram()) {
      path = ExecutablePath();
    } else if (Valid(module)) {
      path = LoaderName(module);
      path = path.empty() ? ExecutablePath() : Absolute(path);
    } else {
      SetLastError(kErrorModNotFound);
      return 0;
    }
    if (path.empty()) {
      SetLastError(kErrorFileNotFound);
      return 0;
    }
    if (!Emu::FromUtf8(path, wide)) {
      SetLastError(kErrorNoUnicodeTranslation);
      return 0;
    }
  }
  if (!fileName || size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  if (wide.size() < size) {
    std::memcpy(fileName, wide.data(), wide.size() * 2);
    fileName[wide.size()] = 0;
    SetLastError(kErrorSuccess);
    return static_cast<uint32_t>(wide.size());
  }
  std::memcpy(fileName, wide.data(), (size - 1) * 2);
  fileName[size - 1] = 0;
  SetLastError(kErrorInsufficientBuffer);
  return size;
}

}  // namespace Platform
