#pragma once

// The processor's pause hint for spin-waits, as YieldProcessor gives it.
namespace Platform {

inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace Platform
