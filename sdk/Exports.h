#pragma once
#include <cstdint>

#include "sdk/Entry.h"
#include "sdk/IObjectFwd.h"

namespace Platform {
struct SRWLOCK;
}

namespace Z::SDK {

// Guards the exported entry's singleton slots; made at load.
Platform::SRWLOCK& SingletonLock();

// The final-release callback of the singletons: under the singleton lock, empties the slot at
// `slot` if it still holds the released object. A slot that already holds a newer object keeps it.
void ClearSingletonSlot(void* slot, const IObject* released);

// The bytes of the live singletons other than `except`, which the SDK's leak report leaves out.
uint64_t LiveSingletonBytes(const IObject* except);

}  // namespace Z::SDK
