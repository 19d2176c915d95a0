#include "platform/emu/Pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/emu/PoolItem.h"
#include "platform/emu/ThreadMode.h"
#include "platform/emu/WorkerThreads.h"

namespace Platform::Emu {
namespace {

std::atomic<uint32_t> gIdleTimeoutMs{2000};
thread_local CallbackInstance* tCurrent = nullptr;

}  // namespace

Pool::~Pool() = default;

// Made on first use and never destroyed, as the system's default pool is never closed.
std::shared_ptr<Pool> Pool::Default() {
  static auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

void Pool::SetIdleTimeout(uint32_t milliseconds) { gIdleTimeoutMs = milliseconds; }

CallbackInstance* Pool::Current() { return tCurrent; }

void Pool::SetMaximum(uint32_t maximum) {
  std::lock_guard<std::mutex> lock(mutex_);
  maximum_ = std::max<uint32_t>(maximum, 1);
  minimum_ = std::min(minimum_, maximum_);
  work_.notify_all();  // workers above the new maximum leave
}

bool Pool::SetMinimum(uint32_t minimum) {
  std::lock_guard<std::mutex> lock(mutex_);
  minimum_ = minimum;
  maximum_ = std::max(maximum_, minimum);
  while (workers_ < minimum_) {
    if (!StartWorkerLocked()) return false;
  }
  work_.notify_all();  // idle workers wait without a time-out from now on
  return true;
}

void Pool::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  minimum_ = 0;
  work_.notify_all();
}

void Pool::Post(std::shared_ptr<PoolItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!item->IsOpen()) return;
  ++item->queued;
  queue_.push_back(std::move(item));
  StartWorkersForQueueLocked();
}

size_t Pool::DropQueued(PoolItem& item) {
  std::vector<std::shared_ptr<PoolItem>> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  return DropQueuedLocked(item, dropped);
}

size_t Pool::DropQueuedLocked(PoolItem& item, std::vector<std::shared_ptr<PoolItem>>& dropped) {
  if (item.queued == 0) return 0;
  const size_t before = dropped.size();
  const auto kept = std::stable_partition(queue_.begin(), queue_.end(),
                                          [&](const auto& queued) { return queued.get() != &item; });
  std::move(kept, queue_.end(), std::back_inserter(dropped));
  queue_.erase(kept, queue_.end());
  item.queued = 0;
  if (callbackWaiters_ != 0) drained_.notify_all();
  return dropped.size() - before;
}

void Pool::WaitForCallbacks(PoolItem& item, bool cancelPending) {
  std::vector<std::shared_ptr<PoolItem>> dropped;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelPending) DropQueuedLocked(item, dropped);
    // A callback that waits for its own item cannot wait for itself.
    const uint32_t own = tCurrent != nullptr && tCurrent->item == &item ? 1 : 0;
    ++callbackWaiters_;
    drained_.wait(lock, [&] { return item.running <= own && item.queued == 0; });
    --callbackWaiters_;
  }
}

bool Pool::MayRunLong(CallbackInstance& instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool spare = workers_ - running_ > queue_.size();
  if (!instance.longRunning) {
    instance.longRunning = true;
    ++longRunning_;
  }
  const bool canStart = workers_ < CapLocked();
  StartWorkersForQueueLocked();
  return spare || canStart;
}

PoolInfo Pool::Info() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PoolInfo{workers_, idle_, static_cast<uint32_t>(queue_.size()), running_, maximum_, minimum_};
}

// Each worker holds the pool until it leaves.
bool Pool::StartWorkerLocked() {
  std::shared_ptr<Pool> self = shared_from_this();
  if (!WorkerThreads::Instance().Start(self, [self] { self->WorkerLoop(); })) return false;
  ++workers_;
  return true;
}

// Workers that run no callback take queued ones; start more while they do not suffice.
void Pool::StartWorkersForQueueLocked() {
  while (queue_.size() > workers_ - running_ && workers_ < CapLocked()) {
    if (!StartWorkerLocked()) break;
  }
  if (idle_ != 0) work_.notify_one();
}

void Pool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (workers_ > CapLocked()) break;
    if (!queue_.empty()) {
      RunOne(lock);
      continue;
    }
    if (closed_) break;
    ++idle_;
    bool timedOut = false;
    if (workers_ <= minimum_) {
      work_.wait(lock);
    } else {
      timedOut = work_.wait_for(lock, std::chrono::milliseconds(gIdleTimeoutMs.load())) ==
                 std::cv_status::timeout;
    }
    --idle_;
    if (timedOut && queue_.empty() && workers_ > minimum_) break;
  }
  --workers_;
}

// Runs the first queued callback without the lock; a callback left in background mode is
// taken out of it, so the next one starts in normal mode.
void Pool::RunOne(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<PoolItem> item = std::move(queue_.front());
  queue_.pop_front();
  --item->queued;
  ++item->running;
  ++running_;
  CallbackInstance instance{item.get(), false};
  if (item->RunsLong()) {
    instance.longRunning = true;
    ++longRunning_;
    StartWorkersForQueueLocked();
  }
  lock.unlock();
  tCurrent = &instance;
  item->Invoke(instance);
  tCurrent = nullptr;
  if (InBackgroundMode()) LeaveBackgroundMode();
  lock.lock();
  if (instance.longRunning) --longRunning_;
  --item->running;
  --running_;
  if (callbackWaiters_ != 0) drained_.notify_all();
  lock.unlock();
  item.reset();
  lock.lock();
}

}  // namespace Platform::Emu
