#pragma once
#include "platform/FilterRoute.h"

// The driver emulator as the kit's filter driver beside a real system (platform/FilterRoute.h):
// its connections stay handles of the emulated handle table, their completions go to the
// system's completion ports, and thread-pool I/O on them runs over the system's work items.
namespace Platform::Emu {

IFilterRoute& EmulatorRoute();
// Frees the thread-pool I/O objects the kit closed; once none of their callbacks can run.
void ForgetClosedRoutedIo();

}  // namespace Platform::Emu
