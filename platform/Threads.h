#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Time.h"

// Threads, thread and process ids and processor counts in the shape of the Windows calls.
namespace Platform {

inline constexpr uint32_t kStillActive = 259;
inline constexpr int32_t kThreadModeBackgroundBegin = 0x00010000;
inline constexpr int32_t kThreadModeBackgroundEnd = 0x00020000;
inline constexpr uint16_t kAllProcessorGroups = 0xFFFF;

using LPTHREAD_START_ROUTINE = uint32_t (*)(void* parameter);

// Starts a thread (no creation flags; the stack size is left to the system). The handle is a
// handle-table object, signalled when the routine has returned. Null on failure: 87 for
// creation flags, 8 when no thread can be made. CallFaults: "CreateThread".
HANDLE CreateThread(void* attributes, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t creationFlags, uint32_t* threadId);
// The routine's result, or kStillActive while it runs; false with 6 for a bad handle.
bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode);
// 0 with 6 for a bad handle.
uint32_t GetThreadId(HANDLE thread);

// The system thread id (gettid) and process id (getpid).
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

// The pseudo handle that stands for the calling thread.
HANDLE GetCurrentThread();
// The thread's times, for the calling thread's pseudo handle or a thread handle; the emulated
// system knows only the creation time and gives 0 for the others. False with 6 for a bad handle, 87 for a null time.
// CallFaults: "GetThreadTimes".
bool GetThreadTimes(HANDLE thread, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                    FILETIME* userTime);
// Only background mode of the calling thread: kThreadModeBackgroundBegin / End. False with 400
// when already in background mode, 401 when not in it, 87 for anything else. CallFaults:
// "SetThreadPriority".
bool SetThreadPriority(HANDLE thread, int32_t priority);

// Online processors (or the number a test set), for group 0 or kAllProcessorGroups (the one
// group here); 0 with 87 else.
uint32_t GetActiveProcessorCount(uint16_t group);

namespace TestHooks {
// The count GetActiveProcessorCount answers from now on, 0 for the system's own (on Linux the
// emulated system's, platform/emu/ProcessorCount.h).
void OverrideActiveProcessors(uint32_t count);
}  // namespace TestHooks

}  // namespace Platform
