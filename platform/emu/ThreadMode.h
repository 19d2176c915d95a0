#pragma once

// Background mode of the calling thread: while it is on, the thread's I/O runs at idle
// priority. Each thread has its own mode.
namespace Platform::Emu {

// False when the thread is in background mode already.
bool EnterBackgroundMode();
// False when the thread is not in background mode.
bool LeaveBackgroundMode();
bool InBackgroundMode();

}  // namespace Platform::Emu
