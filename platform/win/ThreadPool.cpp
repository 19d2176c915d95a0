/*
 * Puts the kit's thread pool calls on top of the system's pool. A kit handle is the system's
 * pointer under another type, so most calls only cast and forward, while creating work, a timer or
 * I/O first translates the kit's environment. I/O has a second path: a file with a filter route
 * gets its I/O object from that route, and each later call looks the route up again from the
 * object, so that start, cancel, wait and close go where creation went.
 */
#include "platform/ThreadPool.h"

#include "platform/CallFaults.h"
#include "platform/FilterRoute.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

::PTP_POOL Native(PTP_POOL pool) { return reinterpret_cast<::PTP_POOL>(pool); }
::PTP_CLEANUP_GROUP Native(PTP_CLEANUP_GROUP group) { return reinterpret_cast<::PTP_CLEANUP_GROUP>(group); }
::PTP_WORK Native(PTP_WORK work) { return reinterpret_cast<::PTP_WORK>(work); }
::PTP_TIMER Native(PTP_TIMER timer) { return reinterpret_cast<::PTP_TIMER>(timer); }
::PTP_IO Native(PTP_IO io) { return reinterpret_cast<::PTP_IO>(io); }

// Pools made here take as many workers as the emulated ones.
constexpr DWORD kPoolMaximum = 512;

// The system's environment for the kit's: same pool, group, cancel callback, flags and priority.
// The kit's record keeps only what it sets, so the system's is made afresh for each object.
::TP_CALLBACK_ENVIRON Environment(const TP_CALLBACK_ENVIRON* kit) {
  ::TP_CALLBACK_ENVIRON native;
  ::InitializeThreadpoolEnvironment(&native);
  // A null environment gives the system's defaults: the process-wide pool and no cleanup group.
  if (kit == nullptr) return native;
  if (kit->Pool != nullptr) ::SetThreadpoolCallbackPool(&native, Native(kit->Pool));
  // Objects created with a group become its members and are released with it. The callback is the
  // one the system runs for members cancelled when the group is closed.
  if (kit->CleanupGroup != nullptr) {
    ::SetThreadpoolCallbackCleanupGroup(
        &native, Native(kit->CleanupGroup),
        reinterpret_cast<::PTP_CLEANUP_GROUP_CANCEL_CALLBACK>(kit->CleanupGroupCancelCallback));
  }
  // This is the one flag carried over; other bits in Flags have no effect on the system's
  // environment.
  if (kit->Flags & kTpCallbackLongFunction) ::SetThreadpoolCallbackRunsLong(&native);
  ::SetThreadpoolCallbackPriority(&native, static_cast<::TP_CALLBACK_PRIORITY>(kit->CallbackPriority));
  // Returned by value: each creating function passes the address of its own local copy, which
  // lives only until that function returns.
  return native;
}

}  // namespace

PTP_POOL CreateThreadpool(void* reserved) {
  // A nonzero result is the error to fail with, and the system is then not called at all.
  if (const uint32_t error = CallFaults::Check("CreateThreadpool")) {
    ::SetLastError(error);
    return nullptr;
  }
  ::PTP_POOL pool = ::CreateThreadpool(reserved);
  // Whatever the system reported, a failed creation is given this one error.
  if (pool == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ::SetThreadpoolThreadMaximum(pool, kPoolMaximum);
  return reinterpret_cast<PTP_POOL>(pool);
}

void CloseThreadpool(PTP_POOL pool) { ::CloseThreadpool(Native(pool)); }

// Zero is raised to one, as a pool without any worker could not run its callbacks.
void SetThreadpoolThreadMaximum(PTP_POOL pool, uint32_t maximum) {
  ::SetThreadpoolThreadMaximum(Native(pool), maximum == 0 ? 1 : maximum);
}

bool SetThreadpoolThreadMinimum(PTP_POOL pool, uint32_t minimum) {
  return Win::Ok(::SetThreadpoolThreadMinimum(Native(pool), minimum));
}

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup() {
  return reinterpret_cast<PTP_CLEANUP_GROUP>(::CreateThreadpoolCleanupGroup());
}

// Blocks until running callbacks have finished, then releases every member, so members must not be
// closed one by one afterwards. With cancelPending, callbacks not yet started are dropped. Calling
// this from a member's own callback would deadlock.
void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP group, bool cancelPending, void* cleanupContext) {
  ::CloseThreadpoolCleanupGroupMembers(Native(group), cancelPending, cleanupContext);
}

// The group must have no members left, so CloseThreadpoolCleanupGroupMembers comes first.
void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP group) { ::CloseThreadpoolCleanupGroup(Native(group)); }

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment) {
  if (callback == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ::TP_CALLBACK_ENVIRON native = Environment(environment);
  // The callback is cast, not wrapped: the system calls it directly, so the kit's signature has to
  // match the system's in parameters and calling convention.
  return reinterpret_cast<PTP_WORK>(
      ::CreateThreadpoolWork(reinterpret_cast<::PTP_WORK_CALLBACK>(callback), context, &native));
}

// Each submit queues one more callback, so three submits give three runs, possibly at the same
// time on different workers.
void SubmitThreadpoolWork(PTP_WORK work) { ::SubmitThreadpoolWork(Native(work)); }

void WaitForThreadpoolWorkCallbacks(PTP_WORK work, bool cancelPending) {
  ::WaitForThreadpoolWorkCallbacks(Native(work), cancelPending);
}

void CloseThreadpoolWork(PTP_WORK work) { ::CloseThreadpoolWork(Native(work)); }

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment) {
  if (callback == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ::TP_CALLBACK_ENVIRON native = Environment(environment);
  return reinterpret_cast<PTP_TIMER>(
      ::CreateThreadpoolTimer(reinterpret_cast<::PTP_TIMER_CALLBACK>(callback), context, &native));
}

// A null dueTime stops the timer from queuing new callbacks. Read as a signed 64-bit number, a
// negative time is relative in units of 100 ns: -10,000,000 is one second from now. A zero period
// fires once.
void SetThreadpoolTimer(PTP_TIMER timer, const FILETIME* dueTime, uint32_t periodMs, uint32_t windowMs) {
  ::SetThreadpoolTimer(Native(timer), reinterpret_cast<::FILETIME*>(const_cast<FILETIME*>(dueTime)), periodMs,
                       windowMs);
}

bool IsThreadpoolTimerSet(PTP_TIMER timer) { return Win::Ok(::IsThreadpoolTimerSet(Native(timer))); }

void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, bool cancelPending) {
  ::WaitForThreadpoolTimerCallbacks(Native(timer), cancelPending);
}

void CloseThreadpoolTimer(PTP_TIMER timer) {
  // Null is ignored here. To be sure that no callback is still running, stop the timer with a null
  // due time and wait for its callbacks before closing it.
  if (timer != nullptr) ::CloseThreadpoolTimer(Native(timer));
}

bool CallbackMayRunLong(PTP_CALLBACK_INSTANCE instance) {
  if (instance == nullptr) return false;
  // False means no other worker could be set aside; the callback may go on, but others in the pool
  // may be delayed.
  return Win::Ok(::CallbackMayRunLong(reinterpret_cast<::PTP_CALLBACK_INSTANCE>(instance)));
}

PTP_IO CreateThreadpoolIo(HANDLE file, PTP_WIN32_IO_CALLBACK callback, void* context,
                          PTP_CALLBACK_ENVIRON environment) {
  if (const uint32_t error = CallFaults::Check("CreateThreadpoolIo")) {
    ::SetLastError(error);
    return nullptr;
  }
  // Asked before the environment is translated, because the route takes the kit's environment as
  // it stands.
  if (IFilterRoute* route = FilterRouteOf(file)) return route->CreateIo(file, callback, context, environment);
  ::TP_CALLBACK_ENVIRON native = Environment(environment);
  return reinterpret_cast<PTP_IO>(
      ::CreateThreadpoolIo(file, reinterpret_cast<::PTP_WIN32_IO_CALLBACK>(callback), context, &native));
}

// Needed before each overlapped operation on the file, not once per object; otherwise the pool
// does not expect the completion.
void StartThreadpoolIo(PTP_IO io) {
  if (IFilterRoute* route = FilterRouteOfIo(io)) return route->StartIo(io);
  ::StartThreadpoolIo(Native(io));
}

// Balances a StartThreadpoolIo whose operation failed at once and so will bring no completion.
void CancelThreadpoolIo(PTP_IO io) {
  if (IFilterRoute* route = FilterRouteOfIo(io)) return route->CancelIo(io);
  ::CancelThreadpoolIo(Native(io));
}

void WaitForThreadpoolIoCallbacks(PTP_IO io, bool cancelPending) {
  if (IFilterRoute* route = FilterRouteOfIo(io)) return route->WaitForIoCallbacks(io, cancelPending);
  ::WaitForThreadpoolIoCallbacks(Native(io), cancelPending);
}

// Outstanding operations should be finished and their callbacks waited for before this.
void CloseThreadpoolIo(PTP_IO io) {
  if (IFilterRoute* route = FilterRouteOfIo(io)) return route->CloseIo(io);
  ::CloseThreadpoolIo(Native(io));
}

// The pools' threads are the system's; nothing of the kit's own is left to wait for.
void ReleaseThreadpoolThreads() {}

}  // namespace Platform
