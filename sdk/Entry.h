#pragma once
// The kit library's one export, which plug-in libraries export as well.
#include "platform/Export.h"
#include "sdk/IObjectFwd.h"

#define Z_EXPORT extern "C" PLATFORM_EXPORT

// The object for a class id, holding one reference, or null.
Z_EXPORT Z::IObject* Z_GetObject(const char* classId);

namespace Z {

// The entry as a host finds it in a library it loads itself.
using GetObjectFn = IObject* (*)(const char* classId);
inline constexpr const char* kEntryName = "Z_GetObject";

}  // namespace Z
