// A library that exports names close to the plug-in entry but not the entry itself.
#define Z_TEST_EXPORT extern "C" __attribute__((visibility("default")))

Z_TEST_EXPORT void* z_getobject(const char*) { return nullptr; }
Z_TEST_EXPORT void* Z_GetObjectX(const char*) { return nullptr; }
