#pragma once
#include <cstdint>

// The number of active processors the emulated system reports: the host's online processors,
// unless a test sets another number.
namespace Platform::Emu {

uint32_t ActiveProcessors();
// 0 goes back to the host's number.
void OverrideActiveProcessors(uint32_t count);

}  // namespace Platform::Emu
