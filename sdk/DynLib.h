#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "platform/Modules.h"
#include "sdk/Entry.h"
#include "sdk/IObject.h"

namespace Z::Util {

// One plug-in library: loads it, finds its exported entry "Z_GetObject" (the contract of the
// kit's own), asks it for objects and unloads it again. Used by one thread at a time.
class DynLib {
 public:
  DynLib() = default;
  // A library still loaded is unloaded; its objects must already be gone.
  ~DynLib();
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // 0; 13 when the library cannot be loaded; 34 when it has no entry (it is unloaded again).
  uint32_t Load(const WChar* modulePath);
  // The entry's answer for the class id, holding one reference, or null.
  IObject* GetObject(const char* classId);
  // 0, also when nothing is loaded; 15 when the library cannot be unloaded (it stays loaded).
  uint32_t Unload();

 private:
  Platform::HMODULE module_ = nullptr;
  WString path_;
  GetObjectFn entry_ = nullptr;
};

}  // namespace Z::Util
