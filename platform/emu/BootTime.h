#pragma once
#include <cstdint>

// When the emulated machine booted, as a FILETIME value (100-ns units since 1601): the Linux
// kernel's boot time (btime of /proc/stat) unless a test set another.
namespace Platform::Emu {

uint64_t BootFileTime();
// 0 goes back to the kernel's.
void SetBootFileTime(uint64_t value);

}  // namespace Platform::Emu
