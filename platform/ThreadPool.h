#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Time.h"

// Private thread pools with work items, timers and cleanup groups, in the shape of the Windows
// calls. Workers start when work waits and none is idle, up to the pool's maximum; one timer
// thread hands due timers to their pools.
namespace Platform {

struct TP_POOL;
struct TP_WORK;
struct TP_TIMER;
struct TP_CLEANUP_GROUP;
struct TP_CALLBACK_INSTANCE;
struct TP_IO;
using PTP_POOL = TP_POOL*;
using PTP_WORK = TP_WORK*;
using PTP_TIMER = TP_TIMER*;
using PTP_CLEANUP_GROUP = TP_CLEANUP_GROUP*;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using PTP_IO = TP_IO*;

using PTP_WORK_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, void* context, PTP_WORK work);
using PTP_TIMER_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, void* context, PTP_TIMER timer);
// One finished request of an I/O object's file: its OVERLAPPED record, its Windows error (0 for
// success) and the bytes transferred.
using PTP_WIN32_IO_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, void* context, void* overlapped,
                                       uint32_t ioResult, uintptr_t bytes, PTP_IO io);
// Called by CloseThreadpoolCleanupGroupMembers with cancelling for every member still open.
using PTP_CLEANUP_GROUP_CANCEL_CALLBACK = void (*)(void* objectContext, void* cleanupContext);

enum TP_CALLBACK_PRIORITY : uint32_t {
  TP_CALLBACK_PRIORITY_HIGH = 0,
  TP_CALLBACK_PRIORITY_NORMAL = 1,
  TP_CALLBACK_PRIORITY_LOW = 2,
};

inline constexpr uint32_t kTpCallbackLongFunction = 1;  // TP_CALLBACK_ENVIRON::Flags

// Where work items and timers are created: their pool (null: the process's default pool), the
// cleanup group they join and its cancel callback, and whether their callbacks run long.
struct TP_CALLBACK_ENVIRON {
  uint32_t Version = 3;
  PTP_POOL Pool = nullptr;
  PTP_CLEANUP_GROUP CleanupGroup = nullptr;
  PTP_CLEANUP_GROUP_CANCEL_CALLBACK CleanupGroupCancelCallback = nullptr;
  uint32_t Flags = 0;
  TP_CALLBACK_PRIORITY CallbackPriority = TP_CALLBACK_PRIORITY_NORMAL;
  uint32_t Size = sizeof(TP_CALLBACK_ENVIRON);
};
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;

void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment);
void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment);
void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON environment, PTP_POOL pool);
void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON environment, PTP_CLEANUP_GROUP group,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK cancelCallback);
void SetThreadpoolCallbackRunsLong(PTP_CALLBACK_ENVIRON environment);
// Kept for the record; callbacks of every priority share one queue.
void SetThreadpoolCallbackPriority(PTP_CALLBACK_ENVIRON environment, TP_CALLBACK_PRIORITY priority);

// A private pool without threads, maximum 512. Null with 8 on failure. CallFaults:
// "CreateThreadpool".
PTP_POOL CreateThreadpool(void* reserved);
// The pool goes once its last object is closed; queued callbacks still run. Returns at once, as
// on Windows; ReleaseThreadpoolThreads waits for the workers.
void CloseThreadpool(PTP_POOL pool);
// A maximum of 0 counts as 1; a minimum above it is lowered to it.
void SetThreadpoolThreadMaximum(PTP_POOL pool, uint32_t maximum);
// Starts workers up to the minimum at once and keeps them while idle; raises the maximum to it.
// False with 8 when a worker cannot be started.
bool SetThreadpoolThreadMinimum(PTP_POOL pool, uint32_t minimum);

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup();
// Closes every member. cancelPending true: callbacks that have not started are dropped and the
// group's cancel callback is called with each member's context; false: they all run first.
// Running callbacks are waited for in both cases, and timers fire no more.
void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP group, bool cancelPending,
                                        void* cleanupContext);
void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP group);

// Null with 87 for a missing callback, 8 on failure.
PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment);
// Queues one more callback; a closed work item takes none.
void SubmitThreadpoolWork(PTP_WORK work);
// Waits for the callbacks queued or running (a caller's own callback excepted), after dropping
// the queued ones when cancelPending is true.
void WaitForThreadpoolWorkCallbacks(PTP_WORK work, bool cancelPending);
// Also from inside the item's own callback; callbacks already queued still run.
void CloseThreadpoolWork(PTP_WORK work);

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment);
// Due time: negative is relative in 100 ns units, otherwise an absolute file time (0 and past
// times fire at once); null stops the timer. A period in milliseconds repeats it, also while an
// earlier run still goes on. The window is accepted and not used.
void SetThreadpoolTimer(PTP_TIMER timer, const FILETIME* dueTime, uint32_t periodMs, uint32_t windowMs);
bool IsThreadpoolTimerSet(PTP_TIMER timer);
void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, bool cancelPending);
// Stops the timer; also from inside its own callback; callbacks already queued still run.
void CloseThreadpoolTimer(PTP_TIMER timer);

// Binds a file whose requests complete asynchronously (a filter communication port) to the pool:
// each finished request queues one callback. Null with 6 for a handle that is not open, 87 for
// a file that cannot be bound or is bound already, 8 on failure. CallFaults:
// "CreateThreadpoolIo".
PTP_IO CreateThreadpoolIo(HANDLE file, PTP_WIN32_IO_CALLBACK callback, void* context,
                          PTP_CALLBACK_ENVIRON environment);
// Before every request on the file; CancelThreadpoolIo when the request did not pend.
void StartThreadpoolIo(PTP_IO io);
void CancelThreadpoolIo(PTP_IO io);
// Waits for the callbacks queued or running (a caller's own excepted), after dropping the queued
// ones when cancelPending is true. Requests still pending are not waited for.
void WaitForThreadpoolIoCallbacks(PTP_IO io, bool cancelPending);
// Requests that finish afterwards queue no callback; callbacks already queued still run.
void CloseThreadpoolIo(PTP_IO io);

// The running callback may take long: the pool may start one worker beyond its maximum while
// it runs. True when a worker is free or can be started for other callbacks.
bool CallbackMayRunLong(PTP_CALLBACK_INSTANCE instance);

// For the library's unload, whose code the emulated pools' threads run to their last
// instruction: ends the timer thread, closes every pool that still has workers and waits until
// each worker has ended (a caller that is one is left out). On Windows the pools' threads are
// the system's, and this does nothing.
void ReleaseThreadpoolThreads();

}  // namespace Platform
