#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Platform::Emu {

class PoolItem;

// One callback run as the pool hands it to its callback: what CallbackMayRunLong and the waits
// of an item's own callback refer to.
struct CallbackInstance {
  PoolItem* item;
  bool longRunning;  // counted in the pool's long-running callbacks
};

// What a test can observe of a pool.
struct PoolInfo {
  uint32_t workers;
  uint32_t idle;
  uint32_t queued;
  uint32_t running;
  uint32_t maximum;
  uint32_t minimum;
};

// A thread pool: one queue of callbacks, served by workers that start when callbacks wait and
// none is idle, up to the maximum plus one for each callback running long. Workers above the
// minimum leave after an idle time-out; idle workers block and never spin. Workers hold the
// pool, so it lives until the last of them has left; their threads are joined (WorkerThreads).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool() = default;
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool that environments without a pool of their own use.
  static std::shared_ptr<Pool> Default();

  // The reference its handle stands for.
  void Open() { self_ = shared_from_this(); }
  void Release() { std::shared_ptr<Pool> self = std::move(self_); }

  void SetMaximum(uint32_t maximum);
  bool SetMinimum(uint32_t minimum);
  // No more minimum; idle workers leave at once, and the rest once the queue is empty.
  void Close();

  // Queues one callback of the item; an item that is no longer open takes none.
  void Post(std::shared_ptr<PoolItem> item);
  // Drops the item's queued callbacks and tells how many; they are released outside the lock.
  size_t DropQueued(PoolItem& item);
  // Waits until the item has no callback running (the caller's own excepted) and none queued,
  // after dropping the queued ones when cancelPending is true.
  void WaitForCallbacks(PoolItem& item, bool cancelPending);
  bool MayRunLong(CallbackInstance& instance);
  PoolInfo Info() const;

  // The callback the calling thread runs, if any.
  static CallbackInstance* Current();

  // How long a worker above the minimum stays idle before it leaves; tests shorten it.
  static void SetIdleTimeout(uint32_t milliseconds);

 private:
  uint32_t CapLocked() const { return maximum_ + longRunning_; }
  bool StartWorkerLocked();
  void StartWorkersForQueueLocked();
  void WorkerLoop();
  void RunOne(std::unique_lock<std::mutex>& lock);
  size_t DropQueuedLocked(PoolItem& item, std::vector<std::shared_ptr<PoolItem>>& dropped);

  mutable std::mutex mutex_;
  std::condition_variable work_;     // workers wait here for callbacks
  std::condition_variable drained_;  // WaitForCallbacks waits here
  std::deque<std::shared_ptr<PoolItem>> queue_;
  uint32_t workers_ = 0;
  uint32_t idle_ = 0;
  uint32_t running_ = 0;
  uint32_t longRunning_ = 0;
  uint32_t maximum_ = 512;
  uint32_t minimum_ = 0;
  uint32_t callbackWaiters_ = 0;
  bool closed_ = false;
  std::shared_ptr<Pool> self_;
};

}  // namespace Platform::Emu
