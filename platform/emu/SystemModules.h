#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

// The system libraries that the kit finds by name on Windows (ntdll.dll, version.dll): here they
// are tables of the emulated kernel's own functions, resolved by name through GetModuleHandleW
// and GetProcAddress (platform/Modules.h). Tests can take a procedure or a whole module away to
// see how the kit copes, and can make FreeLibrary fail.
namespace Platform::Emu {

class SystemModules {
 public:
  using Procedure = void (*)();
  struct Module;

  static SystemModules& Instance();

  // The module of that name ("ntdll.dll", "NTDLL", any case), null when unknown or hidden.
  const Module* Find(std::u16string_view name) const;
  // Whether the value is one of the module records (hidden ones included).
  bool IsModule(const void* handle) const;
  // The procedure, null when the module has none of that name or it was removed.
  Procedure Resolve(const void* handle, std::string_view name) const;
  // "C:\Windows\System32\ntdll.dll" and the like.
  std::u16string FileName(const void* handle) const;

  // Test hooks; Restore undoes every removal.
  bool RemoveProcedure(std::u16string_view module, std::string_view name);
  bool HideModule(std::u16string_view module);
  void Restore();

 private:
  SystemModules() = default;
  mutable std::mutex mutex_;
  std::set<std::pair<std::u16string, std::string>> removed_;  // upper-cased module; "" hides it
};

}  // namespace Platform::Emu
