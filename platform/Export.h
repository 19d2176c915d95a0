#pragma once

// Marks the one function a kit library or plug-in exports: ELF visibility on Linux, the DLL
// export table on Windows (the link's export list keeps everything else out on both).
#if defined(_WIN32)
#define PLATFORM_EXPORT __declspec(dllexport)
#else
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif
