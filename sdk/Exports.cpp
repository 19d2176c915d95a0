#include "sdk/Exports.h"

// No class is served until the object runtime exists.
Z_EXPORT Z::IObject* Z_GetObject(const char* /*classId*/) { return nullptr; }
