// A library that exports names close to the plug-in entry but not the entry itself.
#include "platform/Export.h"

#define Z_TEST_EXPORT extern "C" PLATFORM_EXPORT

Z_TEST_EXPORT void* z_getobject(const char*) { return nullptr; }
Z_TEST_EXPORT void* Z_GetObjectX(const char*) { return nullptr; }
