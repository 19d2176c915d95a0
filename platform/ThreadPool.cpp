/*
 * Gives the thread pool calls their behaviour by forwarding to the emulated pool, cleanup group,
 * work, timer and I/O objects. An opaque handle is the address of its object, so a call casts it
 * back instead of looking it up in a table. Work posts itself to its pool, timers go through the
 * shared timer queue, and an I/O item is tied to a port object when it is created. Creation
 * reports failure as null with the last error set. ReleaseThreadpoolThreads comes last, once the
 * timers and workers are no longer needed.
 */
#include "platform/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/emu/CleanupGroup.h"
#include "platform/emu/Pool.h"
#include "platform/emu/PoolItem.h"
#include "platform/emu/TimerQueue.h"
#include "platform/emu/WorkerThreads.h"

namespace Platform {
namespace {

// These casts check nothing: the handle must come from the matching create call and its object
// must still be alive.
Emu::Pool* AsPool(PTP_POOL pool) { return reinterpret_cast<Emu::Pool*>(pool); }
Emu::CleanupGroup* AsGroup(PTP_CLEANUP_GROUP group) { return reinterpret_cast<Emu::CleanupGroup*>(group); }
Emu::PoolWork* AsWork(PTP_WORK work) { return reinterpret_cast<Emu::PoolWork*>(work); }
Emu::PoolTimer* AsTimer(PTP_TIMER timer) { return reinterpret_cast<Emu::PoolTimer*>(timer); }
Emu::PoolIo* AsIo(PTP_IO io) { return reinterpret_cast<Emu::PoolIo*>(io); }

// Makes an open item; null with 8 when it cannot be made.
template <typename Item, typename Callback>
Item* MakeItem(Callback callback, void* context, PTP_CALLBACK_ENVIRON environment) {
  if (callback == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  try {
    auto item = std::make_shared<Item>(callback, context, environment);
    item->Open();
    // The local shared_ptr ends with this return, so the raw pointer depends on the reference that
    // Open() leaves behind; without that call the caller would get a dangling address.
    return item.get();
  } catch (const std::exception&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

// A due time as the timer queue counts it: negative file times are relative, others absolute.
Emu::TimerQueue::Clock::time_point DueTimePoint(const FILETIME& dueTime) {
  using Hundreds = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  // Far enough for any due time the kit sets, near enough not to overflow the clock.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600 * 10000000;
  const auto now = Emu::TimerQueue::Clock::now();
  const int64_t value = static_cast<int64_t>(FileTimeValue(dueTime));
  int64_t delay = 0;
  if (value < 0) {
    // Negating INT64_MIN would overflow, so it becomes the longest delay. An ordinary relative
    // time just changes sign: -50000000 gives 50000000 units of 100 ns, which is 5 seconds.
    delay = value == INT64_MIN ? kLongest : -value;
  } else {
    FILETIME current;
    GetSystemTimeAsFileTime(&current);
    delay = value - static_cast<int64_t>(FileTimeValue(current));
  }
  // An absolute time already past, including a file time of 0, gives a negative delay and is
  // raised to 0, so the timer is due at once. The upper bound is about 3.15e16 units, or 3.15e18
  // ns, which still fits a signed 64-bit nanosecond count.
  delay = std::clamp<int64_t>(delay, 0, kLongest);
  return now + std::chrono::duration_cast<Emu::TimerQueue::Clock::duration>(Hundreds(delay));
}

}  // namespace

PTP_POOL CreateThreadpool(void*) {
  if (const uint32_t error = CallFaults::Check("CreateThreadpool")) {
    SetLastError(error);
    return nullptr;
  }
  try {
    auto pool = std::make_shared<Emu::Pool>();
    pool->Open();
    return reinterpret_cast<PTP_POOL>(pool.get());
  } catch (const std::bad_alloc&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

void CloseThreadpool(PTP_POOL pool) {
  if (pool == nullptr) return;
  // Close comes first because the pool may be gone once Release has given up its reference.
  AsPool(pool)->Close();
  AsPool(pool)->Release();
}

void SetThreadpoolThreadMaximum(PTP_POOL pool, uint32_t maximum) { AsPool(pool)->SetMaximum(maximum); }

bool SetThreadpoolThreadMinimum(PTP_POOL pool, uint32_t minimum) {
  if (AsPool(pool)->SetMinimum(minimum)) return true;
  SetLastError(kErrorNotEnoughMemory);
  return false;
}

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup() {
  try {
    auto group = std::make_shared<Emu::CleanupGroup>();
    group->Open();
    return reinterpret_cast<PTP_CLEANUP_GROUP>(group.get());
  } catch (const std::bad_alloc&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
}

void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP group, bool cancelPending, void* cleanupContext) {
  if (group != nullptr) AsGroup(group)->CloseMembers(cancelPending, cleanupContext);
}

void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP group) {
  if (group != nullptr) AsGroup(group)->Release();
}

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment) {
  return reinterpret_cast<PTP_WORK>(MakeItem<Emu::PoolWork>(callback, context, environment));
}

// The item's own reference keeps it while the callback is queued.
void SubmitThreadpoolWork(PTP_WORK work) {
  Emu::PoolWork* item = AsWork(work);
  item->GetPool().Post(item->shared_from_this());
}

void WaitForThreadpoolWorkCallbacks(PTP_WORK work, bool cancelPending) {
  AsWork(work)->GetPool().WaitForCallbacks(*AsWork(work), cancelPending);
}

void CloseThreadpoolWork(PTP_WORK work) {
  if (work != nullptr) AsWork(work)->Close();
}

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, void* context, PTP_CALLBACK_ENVIRON environment) {
  return reinterpret_cast<PTP_TIMER>(MakeItem<Emu::PoolTimer>(callback, context, environment));
}

void SetThreadpoolTimer(PTP_TIMER timer, const FILETIME* dueTime, uint32_t periodMs, uint32_t /*windowMs*/) {
  Emu::PoolTimer* item = AsTimer(timer);
  if (dueTime == nullptr) {
    item->Stop();
    return;
  }
  // The shared reference keeps the timer alive while it is being armed.
  auto held = std::static_pointer_cast<Emu::PoolTimer>(item->shared_from_this());
  Emu::TimerQueue::Instance().Arm(held, DueTimePoint(*dueTime), periodMs);
}

bool IsThreadpoolTimerSet(PTP_TIMER timer) { return Emu::TimerQueue::Instance().IsArmed(*AsTimer(timer)); }

void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, bool cancelPending) {
  AsTimer(timer)->GetPool().WaitForCallbacks(*AsTimer(timer), cancelPending);
}

void CloseThreadpoolTimer(PTP_TIMER timer) {
  if (timer != nullptr) AsTimer(timer)->Close();
}

PTP_IO CreateThreadpoolIo(HANDLE file, PTP_WIN32_IO_CALLBACK callback, void* context,
                          PTP_CALLBACK_ENVIRON environment) {
  if (const uint32_t error = CallFaults::Check("CreateThreadpoolIo")) {
    SetLastError(error);
    return nullptr;
  }
  // Two lookups tell the errors apart: 6 for a handle that names nothing, 87 for an open object
  // that is not a port.
  if (!Emu::HandleTable::Instance().Lookup(file)) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  auto object = Emu::HandleTable::Instance().LookupAs<Emu::OverlappedObject>(file, Emu::ObjectKind::Port);
  if (!object) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  Emu::PoolIo* io = MakeItem<Emu::PoolIo>(callback, context, environment);
  // MakeItem has already set the error, 87 for a missing callback or 8 for lack of memory.
  if (io == nullptr) return nullptr;
  if (!object->Associate(std::static_pointer_cast<Emu::PoolIo>(io->shared_from_this()), 0)) {
    // The item is open by now and must be closed again. The error is set afterwards, so nothing
    // Close does can overwrite it.
    io->Close();
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return reinterpret_cast<PTP_IO>(io);
}

void StartThreadpoolIo(PTP_IO io) { AsIo(io)->started.fetch_add(1, std::memory_order_relaxed); }

// Takes back one StartThreadpoolIo, so the two must pair up. Relaxed order keeps the count exact
// but orders no other memory.
void CancelThreadpoolIo(PTP_IO io) { AsIo(io)->started.fetch_sub(1, std::memory_order_relaxed); }

void WaitForThreadpoolIoCallbacks(PTP_IO io, bool cancelPending) {
  Emu::PoolIo* item = AsIo(io);
  // Queued callbacks are dropped here rather than by the wait, because the number dropped must
  // also reach the item through DropLast. The wait below therefore passes false and is left with
  // the callbacks that remain.
  if (cancelPending) item->DropLast(item->GetPool().DropQueued(*item));
  item->GetPool().WaitForCallbacks(*item, false);
}

void CloseThreadpoolIo(PTP_IO io) {
  if (io != nullptr) AsIo(io)->Close();
}

bool CallbackMayRunLong(PTP_CALLBACK_INSTANCE instance) {
  if (instance == nullptr) return false;
  auto* callback = reinterpret_cast<Emu::CallbackInstance*>(instance);
  return callback->item->GetPool().MayRunLong(*callback);
}

// A callback still running may set a timer or submit work meanwhile; that starts threads again,
// so the round repeats until it finds no worker.
void ReleaseThreadpoolThreads() {
  do {
    // The timer queue stops before the workers are joined, so that it does not hand them new work
    // meanwhile. If JoinAll found workers, one of their callbacks may have armed a timer again,
    // hence another Stop before the next join.
    Emu::TimerQueue::Instance().Stop();
  } while (Emu::WorkerThreads::Instance().JoinAll());
}

}  // namespace Platform
