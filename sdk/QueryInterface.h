#pragma once
#include <cstring>

#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z {

// The interface I of an object, holding one reference that the caller releases, or null. The
// object already matched I's exact id; the id of what it returned is checked again before the
// conversion, because type information is not shared across separately loaded libraries. A
// part that fails the check is released.
template <typename I>
I* QueryInterface(IObject* object) {
  if (object == nullptr) return nullptr;
  IInterface* part = object->QueryInterface(I::kInterfaceId);
  if (part == nullptr) return nullptr;
  const char* id = part->GetInterfaceId();
  if (id == nullptr || std::strcmp(id, I::kInterfaceId) != 0) {
    part->Release();
    return nullptr;
  }
  return static_cast<I*>(part);
}

}  // namespace Z
