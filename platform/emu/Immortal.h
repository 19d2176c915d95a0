#pragma once
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZSDK_EMU_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSDK_EMU_LEAK_CHECKED 1
#endif
#endif
#if defined(ZSDK_EMU_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace Platform::Emu {

// A process-wide object of the emulated kernel that is never destroyed, because late static
// destructors and threads still running at exit use it. Every module that holds the kernel
// (the kit's library, a plug-in linked with the kit) makes its own; a plug-in that is unloaded
// leaves its copy behind, which the leak checker is told to expect.
template <typename T>
T* Immortal(T* object) {
#if defined(ZSDK_EMU_LEAK_CHECKED)
  __lsan_ignore_object(object);
#endif
  return object;
}

}  // namespace Platform::Emu
