#include "platform/emu/CompletionPort.h"

#include <atomic>
#include <chrono>

#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/Synchronization.h"

namespace Platform::Emu {
namespace {

// How many waiters of one port spin at a time, and for how long.
constexpr uint32_t kMaxSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(40);

std::atomic_ref<uintptr_t> StatusOf(OVERLAPPED* overlapped) { return std::atomic_ref<uintptr_t>(overlapped->Internal); }

}  // namespace

bool OverlappedObject::Associate(std::shared_ptr<CompletionTarget> target, uintptr_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (target_) return false;
  target_ = std::move(target);
  key_ = key;
  return true;
}

bool OverlappedObject::Begin(OVERLAPPED* overlapped, PendingRequest& request) {
  request.overlapped = overlapped;
#if defined(_WIN32)
  request.event = overlapped->hEvent;
  if (request.event != nullptr && !ResetEvent(request.event)) return false;
#else
  request.event.reset();
  if (overlapped->hEvent != nullptr) {
    request.event = HandleTable::Instance().LookupAs<EventObject>(overlapped->hEvent, ObjectKind::Event);
    if (!request.event) return false;
    request.event->Reset();
  }
#endif
  overlapped->InternalHigh = 0;
  StatusOf(overlapped).store(static_cast<uint32_t>(kStatusPending), std::memory_order_release);
  return true;
}

// The record is the requester's again once its status is stored: the bytes go first.
void OverlappedObject::Finish(const PendingRequest& request, NTSTATUS status, uint32_t bytes) {
  OVERLAPPED* overlapped = request.overlapped;
  std::atomic_ref<uintptr_t>(overlapped->InternalHigh).store(bytes, std::memory_order_relaxed);
  StatusOf(overlapped).store(static_cast<uint32_t>(status), std::memory_order_release);
#if defined(_WIN32)
  if (request.event != nullptr) SetEvent(request.event);
#else
  if (request.event) request.event->Set();
#endif
  std::shared_ptr<CompletionTarget> target;
  uintptr_t key = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
    key = key_;
  }
  if (target) target->Deliver(key, overlapped, status, bytes);
}

void CompletionPort::Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) {
  Post(Packet{bytes, key, overlapped, RtlNtStatusToDosError(status)});
}

bool CompletionPort::Post(const Packet& packet) {
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    // A spinning waiter takes the packet without a wake-up; one that stops spinning looks at the
    // queue under the lock before it sleeps.
    const bool spinnerFree = available_.load(std::memory_order_acquire) < spinners_.load(std::memory_order_acquire);
    if (!spinnerFree && !waiting_.empty()) {
      sleeper = std::move(waiting_.back());
      waiting_.pop_back();
      sleeper->packet = packet;
      sleeper->handed = true;
    } else {
      queue_.push_back(packet);
      available_.fetch_add(1, std::memory_order_acq_rel);
      if (sleepers_ != 0 && !spinnerFree) wake_.notify_one();
    }
  }
  if (sleeper) sleeper->wake.release();
  return true;
}

// Counted only while it really spins, so that a post leaves it a packet without a wake-up.
bool CompletionPort::TryBecomeSpinner() {
  uint32_t spinners = spinners_.load(std::memory_order_relaxed);
  while (spinners < kMaxSpinners) {
    if (spinners_.compare_exchange_weak(spinners, spinners + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// A waiter first claims a packet (the count of unclaimed ones), then pops one under the lock;
// a claim made is always backed by a packet in the queue unless the port closed meanwhile.
bool CompletionPort::TryClaim() {
  uint32_t available = available_.load(std::memory_order_acquire);
  while (available != 0) {
    if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool CompletionPort::PopClaimed(Packet* packet) {
  if (queue_.empty()) return false;
  *packet = queue_.front();
  queue_.pop_front();
  return true;
}

uint32_t CompletionPort::Dequeue(Packet* packet, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (milliseconds != 0 && TryBecomeSpinner()) {
    const auto until = start + kSpinTime;
    bool claimed = false;
    for (uint32_t i = 0;; ++i) {
      if ((claimed = TryClaim())) break;
      YieldProcessor();
      if ((i & 63) == 63 && Clock::now() >= until) break;
    }
    spinners_.fetch_sub(1, std::memory_order_acq_rel);
    if (claimed) {
      std::lock_guard<std::mutex> lock(mutex_);
      return PopClaimed(packet) ? kErrorSuccess : kErrorAbandonedWait0;
    }
  }

  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = start + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (closed_) return kErrorAbandonedWait0;
    if (TryClaim()) return PopClaimed(packet) ? kErrorSuccess : kErrorAbandonedWait0;
    if (milliseconds == 0) return kWaitTimeout;
    if (milliseconds == kInfinite) {
      auto sleeper = std::make_shared<Sleeper>();
      waiting_.push_back(sleeper);
      lock.unlock();
      sleeper->wake.acquire();
      if (!sleeper->handed) return kErrorAbandonedWait0;
      *packet = sleeper->packet;
      return kErrorSuccess;
    }
    ++sleepers_;
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
      --sleepers_;
      if (closed_) return kErrorAbandonedWait0;
      if (TryClaim()) return PopClaimed(packet) ? kErrorSuccess : kErrorAbandonedWait0;
      return kWaitTimeout;
    }
    --sleepers_;
  }
}

size_t CompletionPort::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t CompletionPort::Sleeping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() + sleepers_;
}

void CompletionPort::OnHandleClosed() {
  std::vector<std::shared_ptr<Sleeper>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
    available_.store(0, std::memory_order_relaxed);
    released.swap(waiting_);
    wake_.notify_all();
  }
  for (auto& sleeper : released) sleeper->wake.release();
}

}  // namespace Platform::Emu
