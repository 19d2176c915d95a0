#include "platform/Modules.h"

namespace Platform {

// The module that holds this very function, asked once through either backend's call.
HMODULE GetKitModule() {
  static HMODULE kit = [] {
    HMODULE h = nullptr;
    GetModuleHandleExW(kGetModuleHandleExFlagFromAddress | kGetModuleHandleExFlagUnchangedRefcount,
                       reinterpret_cast<const void*>(&GetKitModule), &h);
    return h;
  }();
  return kit;
}

}  // namespace Platform
