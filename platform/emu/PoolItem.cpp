/*
 * Implements the life cycle of pool items and how work, timer and I/O items hand their callbacks
 * to user code. Open makes an item own itself and join its group; Close or the group later claims
 * it through `open_` and drops that reference. For I/O, Deliver stores an outcome and posts the
 * item, and Invoke on a worker takes the oldest outcome.
 */
#include "platform/emu/PoolItem.h"

#include "platform/emu/CleanupGroup.h"
#include "platform/emu/Pool.h"

namespace Platform::Emu {
namespace {

std::shared_ptr<Pool> PoolOf(const TP_CALLBACK_ENVIRON* environment) {
  if (environment == nullptr || environment->Pool == nullptr) return Pool::Default();
  // The environment carries a raw pointer, so the pool must still be alive here; from then on the
  // item shares ownership of it.
  return reinterpret_cast<Pool*>(environment->Pool)->shared_from_this();
}

std::weak_ptr<CleanupGroup> GroupOf(const TP_CALLBACK_ENVIRON* environment) {
  if (environment == nullptr || environment->CleanupGroup == nullptr) return {};
  return reinterpret_cast<CleanupGroup*>(environment->CleanupGroup)->weak_from_this();
}

}  // namespace

PoolItem::PoolItem(const TP_CALLBACK_ENVIRON* environment, void* context)
    : context_(context),
      pool_(PoolOf(environment)),
      group_(GroupOf(environment)),
      cancelCallback_(environment ? environment->CleanupGroupCancelCallback : nullptr),
      runsLong_(environment && (environment->Flags & kTpCallbackLongFunction)) {}

void PoolItem::Open() {
  // This cannot be done in the constructor, since shared_from_this needs a shared_ptr that already
  // owns the item.
  self_ = shared_from_this();
  open_ = true;
  if (auto group = group_.lock()) group->Add(self_);
}

void PoolItem::Close() {
  // The exchange lets either the owner or the cleanup group win, never both. Callbacks already
  // queued are not dropped and still run.
  if (!open_.exchange(false)) return;
  Stop();
  if (auto group = group_.lock()) group->Remove(this);
  ReleaseClaimed();
}

// May destroy the item: nothing may touch it afterwards.
void PoolItem::ReleaseClaimed() {
  // Moving to a local empties `self_` first, so the item is destroyed at the end of the scope, not
  // while the member is being reset.
  std::shared_ptr<PoolItem> self = std::move(self_);
}

void PoolItem::CallCancelCallback(void* cleanupContext) {
  if (cancelCallback_ != nullptr) cancelCallback_(context_, cleanupContext);
}

void PoolWork::Invoke(CallbackInstance& instance) {
  callback_(reinterpret_cast<PTP_CALLBACK_INSTANCE>(&instance), context_, reinterpret_cast<PTP_WORK>(this));
}

void PoolTimer::Stop() { TimerQueue::Instance().Disarm(*this); }

void PoolTimer::Invoke(CallbackInstance& instance) {
  callback_(reinterpret_cast<PTP_CALLBACK_INSTANCE>(&instance), context_, reinterpret_cast<PTP_TIMER>(this));
}

void PoolIo::Deliver(uintptr_t, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) {
  if (!IsOpen()) return;
  started.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the post, so that the worker which takes the queue entry finds an outcome.
    outcomes_.push_back(Outcome{overlapped, RtlNtStatusToDosError(status), bytes});
  }
  GetPool().Post(shared_from_this());
}

void PoolIo::Invoke(CallbackInstance& instance) {
  Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcomes_.empty()) return;
    outcome = outcomes_.front();
    outcomes_.pop_front();
  }
  callback_(reinterpret_cast<PTP_CALLBACK_INSTANCE>(&instance), context_, outcome.overlapped, outcome.error,
            outcome.bytes, reinterpret_cast<PTP_IO>(this));
}

// Running callbacks take outcomes from the front, so dropped queue entries give theirs back from
// the end: with three outcomes and a count of two, the oldest stays for a callback that has
// already started.
void PoolIo::DropLast(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (count-- != 0 && !outcomes_.empty()) outcomes_.pop_back();
}

}  // namespace Platform::Emu
