#pragma once
// The walk over a configuration document, {"plugins": [{"name": class id, "config": {...}}]},
// that the SDK's start and the configuration store share.
#include <cstdint>

#include "values/IValue.h"

namespace Z::Policy {

// Calls `visit(name, config)` with each entry's "name" string and "config" object, in order;
// an entry without "config" is passed over, and other members are ignored. 16 when "plugins"
// is not an array, and at the first entry that is not an object, has no non-empty string
// "name" or a "config" that is not an object; a non-zero status of `visit` also ends the walk
// and is returned. The entries before the one that ended it have been visited.
template <typename Visit>
uint32_t ForEachPluginConfig(const IValue* document, Visit visit) {
  const IValue* plugins = document->Member("plugins");
  if (!plugins->IsArray()) return 16;
  const int32_t count = plugins->ArrayCount();
  for (int32_t i = 0; i < count; ++i) {
    const IValue* entry = plugins->Element(i);
    if (!entry->IsObject()) return 16;
    const IValue* name = entry->Member("name");
    if (!name->IsString() || name->GetStringLength(0) == 0) return 16;
    const IValue* config = entry->Member("config");
    if (config->IsInvalid()) continue;
    if (!config->IsObject()) return 16;
    if (const uint32_t status = visit(name, config)) return status;
  }
  return 0;
}

}  // namespace Z::Policy
