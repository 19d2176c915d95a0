/*
 * Answers lookups of modules and their procedures from static tables, so a module handle is simply
 * the address of a table record. Find turns a name into such a record; Resolve and FileName use a
 * handle only after IsModule has matched it against the table. The tables stay constant:
 * RemoveProcedure and HideModule note their effect in removed_, which Find and Resolve consult
 * under the mutex and Restore empties.
 */
#include "platform/emu/SystemModules.h"

#include <cstring>

#include "platform/ImageResources.h"
#include "platform/Native.h"
#include "platform/WinTrust.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/Text.h"

namespace Platform::Emu {

struct SystemModules::Module {
  const char16_t* name;
  const char16_t* path;
  struct Entry {
    const char* name;
    Procedure address;
  };
  const Entry* entries;
  size_t count;
};

namespace {

// The functions have different signatures, so the table keeps them all under one pointer type. A
// caller must cast the address back to the function's real type before calling it.
template <typename F>
SystemModules::Procedure P(F f) {
  return reinterpret_cast<SystemModules::Procedure>(f);
}

// Function-local tables: the procedure addresses are cast at run time, and static initialisers
// of other files may resolve procedures before this file's own would have run.
const SystemModules::Module* Modules(size_t& count) {
  static const SystemModules::Module::Entry kNtdll[] = {
      {"LdrResSearchResource", P(&LdrResSearchResource)},
      {"NtClose", P(&NtClose)},
      {"NtCreateSection", P(&NtCreateSection)},
      {"NtGetCachedSigningLevel", P(&NtGetCachedSigningLevel)},
      {"NtMapViewOfSection", P(&NtMapViewOfSection)},
      {"NtOpenFile", P(&NtOpenFile)},
      {"NtQueryDirectoryFile", P(&NtQueryDirectoryFile)},
      {"NtQueryEaFile", P(&NtQueryEaFile)},
      {"NtQueryInformationFile", P(&NtQueryInformationFile)},
      {"NtUnmapViewOfSection", P(&NtUnmapViewOfSection)},
      {"RtlDowncaseUnicodeChar", P(&RtlDowncaseUnicodeChar)},
      {"RtlInitUnicodeString", P(&RtlInitUnicodeString)},
      {"RtlUpcaseUnicodeChar", P(&RtlUpcaseUnicodeChar)},
      {"RtlUpperChar", P(&RtlUpperChar)},
  };
  static const SystemModules::Module::Entry kWintrust[] = {
      {"CryptCATAdminAcquireContext2", P(&CryptCATAdminAcquireContext2)},
  };
  static const SystemModules::Module kModules[] = {
      {u"NTDLL.DLL", u"C:\\Windows\\System32\\ntdll.dll", kNtdll, sizeof kNtdll / sizeof kNtdll[0]},
      {u"VERSION.DLL", u"C:\\Windows\\System32\\version.dll", nullptr, 0},
      {u"WINTRUST.DLL", u"C:\\Windows\\System32\\wintrust.dll", kWintrust, sizeof kWintrust / sizeof kWintrust[0]},
  };
  count = sizeof kModules / sizeof kModules[0];
  return kModules;
}

struct ModuleList {
  ModuleList() : first(Modules(count)) {}
  const SystemModules::Module* begin() const { return first; }
  const SystemModules::Module* end() const { return first + count; }
  // Must stay declared before first: members are initialised in declaration order, so count is
  // zeroed and then filled in by Modules. The other way round, the zero would overwrite the count
  // and the loops would see no modules.
  size_t count = 0;
  const SystemModules::Module* first;
};

// "ntdll" and "ntdll.dll" name the same module, as for LoadLibrary and GetModuleHandle.
std::u16string Canonical(std::u16string_view name) {
  std::u16string upper = UpCased(name);
  // Only a name without a dot gets the suffix, so "version" becomes "VERSION.DLL". Directories are
  // not stripped, so a full path matches no table name.
  if (upper.find(u'.') == std::u16string::npos) upper += u".DLL";
  return upper;
}

}  // namespace

SystemModules& SystemModules::Instance() {
  static SystemModules* modules = Immortal(new SystemModules());
  return *modules;
}

const SystemModules::Module* SystemModules::Find(std::u16string_view name) const {
  const std::u16string wanted = Canonical(name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Module& m : ModuleList()) {
    // A pair with an empty procedure name marks the whole module as hidden.
    if (wanted == m.name) return removed_.count({wanted, ""}) ? nullptr : &m;
  }
  return nullptr;
}

bool SystemModules::IsModule(const void* handle) const {
  for (const Module& m : ModuleList()) {
    // Compares addresses without reading through the handle, so a value that is no module record
    // is simply rejected.
    if (handle == &m) return true;
  }
  return false;
}

SystemModules::Procedure SystemModules::Resolve(const void* handle, std::string_view name) const {
  if (!IsModule(handle)) return nullptr;
  const Module& m = *static_cast<const Module*>(handle);
  std::lock_guard<std::mutex> lock(mutex_);
  // The table names are already in the form Canonical produces, so m.name matches the keys that
  // RemoveProcedure stores. A handle obtained before HideModule still resolves here, since only
  // the pair with this procedure's name is looked up.
  if (removed_.count({m.name, std::string(name)})) return nullptr;
  for (size_t i = 0; i < m.count; ++i) {
    if (name == m.entries[i].name) return m.entries[i].address;
  }
  return nullptr;
}

std::u16string SystemModules::FileName(const void* handle) const {
  return IsModule(handle) ? static_cast<const Module*>(handle)->path : u"";
}

bool SystemModules::RemoveProcedure(std::u16string_view module, std::string_view name) {
  const std::u16string wanted = Canonical(module);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Module& m : ModuleList()) {
    if (wanted != m.name) continue;
    for (size_t i = 0; i < m.count; ++i) {
      if (name != m.entries[i].name) continue;
      // Only names found in the table get this far. Removing the same one twice also returns true,
      // as the set ignores the duplicate.
      removed_.insert({wanted, std::string(name)});
      return true;
    }
  }
  return false;
}

bool SystemModules::HideModule(std::u16string_view module) {
  const std::u16string wanted = Canonical(module);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Module& m : ModuleList()) {
    if (wanted == m.name) {
      removed_.insert({wanted, ""});
      return true;
    }
  }
  return false;
}

void SystemModules::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  removed_.clear();
}

}  // namespace Platform::Emu
