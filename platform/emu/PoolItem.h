#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/ThreadPool.h"
#include "platform/emu/CompletionPort.h"
#include "platform/emu/TimerQueue.h"

namespace Platform::Emu {

class CleanupGroup;
class Pool;
struct CallbackInstance;

// A work item or timer of a pool. While open it holds itself (the reference its handle
// stands for); every queued or running callback holds it too, so closing it from inside its
// own callback is safe. Whoever turns it from open to closed (its owner or its cleanup group)
// releases that reference, exactly once.
class PoolItem : public std::enable_shared_from_this<PoolItem> {
 public:
  PoolItem(const TP_CALLBACK_ENVIRON* environment, void* context);
  virtual ~PoolItem() = default;
  PoolItem(const PoolItem&) = delete;
  PoolItem& operator=(const PoolItem&) = delete;

  // Takes the handle's reference and joins the environment's cleanup group.
  void Open();
  // The owner's close; nothing when closed already.
  void Close();
  // The cleanup group's claim: true when the item was still open. The group then stops it,
  // waits for it and calls ReleaseClaimed.
  bool ClaimForGroup() { return open_.exchange(false); }
  void ReleaseClaimed();
  // Stops what makes new callbacks (a timer's expirations).
  virtual void Stop() {}
  virtual void Invoke(CallbackInstance& instance) = 0;
  void CallCancelCallback(void* cleanupContext);

  bool IsOpen() const { return open_.load(); }
  bool RunsLong() const { return runsLong_; }
  Pool& GetPool() const { return *pool_; }

  // Callbacks of this item in its pool's queue and running; guarded by the pool's lock.
  uint32_t queued = 0;
  uint32_t running = 0;

 protected:
  void* const context_;

 private:
  const std::shared_ptr<Pool> pool_;
  const std::weak_ptr<CleanupGroup> group_;
  const PTP_CLEANUP_GROUP_CANCEL_CALLBACK cancelCallback_;
  const bool runsLong_;
  std::atomic<bool> open_{false};
  std::shared_ptr<PoolItem> self_;
};

class PoolWork : public PoolItem {
 public:
  PoolWork(PTP_WORK_CALLBACK callback, void* context, const TP_CALLBACK_ENVIRON* environment)
      : PoolItem(environment, context), callback_(callback) {}
  void Invoke(CallbackInstance& instance) override;

 private:
  const PTP_WORK_CALLBACK callback_;
};

class PoolTimer : public PoolItem {
 public:
  PoolTimer(PTP_TIMER_CALLBACK callback, void* context, const TP_CALLBACK_ENVIRON* environment)
      : PoolItem(environment, context), callback_(callback) {}
  void Stop() override;
  void Invoke(CallbackInstance& instance) override;

  TimerQueue::Slot slot;  // guarded by the timer queue's lock

 private:
  const PTP_TIMER_CALLBACK callback_;
};

// An I/O object: each request of its file that finishes queues one callback with that
// request's outcome, in the order they finished.
class PoolIo : public PoolItem, public CompletionTarget {
 public:
  PoolIo(PTP_WIN32_IO_CALLBACK callback, void* context, const TP_CALLBACK_ENVIRON* environment)
      : PoolItem(environment, context), callback_(callback) {}
  void Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) override;
  void Invoke(CallbackInstance& instance) override;
  // Takes back the outcomes of the last `count` callbacks, whose queue entries were dropped.
  void DropLast(size_t count);

  std::atomic<int64_t> started{0};  // StartThreadpoolIo less CancelThreadpoolIo, less completions

 private:
  struct Outcome {
    OVERLAPPED* overlapped;
    uint32_t error;
    uint32_t bytes;
  };
  const PTP_WIN32_IO_CALLBACK callback_;
  std::mutex mutex_;
  std::deque<Outcome> outcomes_;
};

}  // namespace Platform::Emu
