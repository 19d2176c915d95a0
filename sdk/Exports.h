#pragma once
#include "sdk/IObjectFwd.h"

#define Z_EXPORT extern "C" __attribute__((visibility("default")))

// The library's one exported function: the object for a class id, holding one reference, or null.
Z_EXPORT Z::IObject* Z_GetObject(const char* classId);
