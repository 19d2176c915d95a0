#include "platform/emu/PoolItem.h"

#include "platform/emu/CleanupGroup.h"
#include "platform/emu/Pool.h"

namespace Platform::Emu {
namespace {

std::shared_ptr<Pool> PoolOf(const TP_CALLBACK_ENVIRON* environment) {
  if (environment == nullptr || environment->Pool == nullptr) return Pool::Default();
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
  self_ = shared_from_this();
  open_ = true;
  if (auto group = group_.lock()) group->Add(self_);
}

void PoolItem::Close() {
  if (!open_.exchange(false)) return;
  Stop();
  if (auto group = group_.lock()) group->Remove(this);
  ReleaseClaimed();
}

// May destroy the item: nothing may touch it afterwards.
void PoolItem::ReleaseClaimed() {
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

}  // namespace Platform::Emu
