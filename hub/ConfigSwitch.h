#pragma once
#include <cstdint>

namespace Z {
class IValue;
}

namespace Z::QB {

// An on/off setting of a plug-in's configuration: the member's integer value when the
// configuration is an object holding the key, otherwise 1. Only integers count, so a member
// of any other kind (true and false included) reads as 1, and so does a missing
// configuration.
int64_t ReadSwitch(const IValue* configuration, const char* key);

}  // namespace Z::QB
