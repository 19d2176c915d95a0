#include "platform/emu/CompletionPort.h"

#include <atomic>
#include <chrono>

#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/Synchronization.h"

namespace Platform::Emu {
namespace {

// How long a waiter spins for a packet before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(40);

std::atomic_ref<uintptr_t> StatusOf(OVERLAPPED* overlapped) { return std::atomic_ref<uintptr_t>(overlapped->Internal); }

}  // namespace

bool OverlappedObject::Associate(std::shared_ptr<CompletionTarget> target, uintptr_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (target_) return false;
  target_ = std::move(target);
  key_ = key;
  published_.store(target_.get(), std::memory_order_release);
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
  // The target never changes once set, so a completion reaches it without the lock.
  if (CompletionTarget* target = published_.load(std::memory_order_acquire)) {
    target->Deliver(key_, overlapped, status, bytes);
  }
}

void CompletionPort::Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) {
  Post(Packet{bytes, key, overlapped, RtlNtStatusToDosError(status)});
}

namespace {

enum SpinState : uint32_t { kSlotFree, kSlotSpinning, kSlotFilling, kSlotFilled };

}  // namespace

// A packet goes to a spinner only while none is queued, so that packets posted one after the
// other come out in order.
bool CompletionPort::Post(const Packet& packet) {
  if (closed_.load(std::memory_order_acquire)) return false;
  if (queued_.load(std::memory_order_acquire) == 0 && HandToSpinner(packet)) return true;
  std::shared_ptr<Sleeper> sleeper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (!waiting_.empty()) {
      sleeper = std::move(waiting_.back());
      waiting_.pop_back();
      sleeper->packet = packet;
      sleeper->handed = true;
    } else {
      queue_.push_back(packet);
      queued_.store(queue_.size(), std::memory_order_release);
      if (timedSleepers_ != 0) wake_.notify_one();
    }
  }
  if (sleeper) sleeper->wake.release();
  return true;
}

// A slot that a spinner holds is filled once claimed: the spinner waits for the packet then.
bool CompletionPort::HandToSpinner(const Packet& packet) {
  for (SpinSlot& slot : slots_) {
    uint32_t state = kSlotSpinning;
    if (slot.state.load(std::memory_order_relaxed) != kSlotSpinning ||
        !slot.state.compare_exchange_strong(state, kSlotFilling, std::memory_order_acquire)) {
      continue;
    }
    slot.packet = packet;
    slot.state.store(kSlotFilled, std::memory_order_release);
    return true;
  }
  return false;
}

CompletionPort::SpinSlot* CompletionPort::TakeSpinSlot() {
  for (SpinSlot& slot : slots_) {
    uint32_t state = kSlotFree;
    if (slot.state.load(std::memory_order_relaxed) == kSlotFree &&
        slot.state.compare_exchange_strong(state, kSlotSpinning, std::memory_order_acq_rel)) {
      return &slot;
    }
  }
  return nullptr;
}

// Spins for a packet dropped into the slot. It gives the slot up at its time limit, when
// packets are queued (posted while no one spun) or when the port closes; the lock decides then.
bool CompletionPort::Spin(SpinSlot& slot, Packet* packet) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kSpinTime;
  for (uint32_t i = 0;; ++i) {
    const uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kSlotFilled) {
      *packet = slot.packet;
      slot.state.store(kSlotFree, std::memory_order_release);
      return true;
    }
    const bool leave = queued_.load(std::memory_order_relaxed) != 0 || closed_.load(std::memory_order_relaxed) ||
                       ((i & 63) == 63 && Clock::now() >= until);
    if (state == kSlotSpinning && leave) {
      uint32_t expected = kSlotSpinning;
      if (slot.state.compare_exchange_strong(expected, kSlotFree, std::memory_order_acq_rel)) return false;
    }
    YieldProcessor();
  }
}

bool CompletionPort::PopLocked(Packet* packet) {
  if (queue_.empty()) return false;
  *packet = queue_.front();
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_release);
  return true;
}

uint32_t CompletionPort::Dequeue(Packet* packet, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (milliseconds != 0 && queued_.load(std::memory_order_acquire) == 0 &&
      !closed_.load(std::memory_order_acquire)) {
    if (SpinSlot* slot = TakeSpinSlot()) {
      if (Spin(*slot, packet)) return kErrorSuccess;
    }
  }

  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = start + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return kErrorAbandonedWait0;
    if (PopLocked(packet)) return kErrorSuccess;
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
    ++timedSleepers_;
    const std::cv_status woken = wake_.wait_until(lock, deadline);
    --timedSleepers_;
    if (woken == std::cv_status::timeout) {
      if (closed_.load(std::memory_order_relaxed)) return kErrorAbandonedWait0;
      return PopLocked(packet) ? kErrorSuccess : kWaitTimeout;
    }
  }
}

size_t CompletionPort::Queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t CompletionPort::Sleeping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() + timedSleepers_;
}

void CompletionPort::OnHandleClosed() {
  std::vector<std::shared_ptr<Sleeper>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(true, std::memory_order_release);
    queue_.clear();
    queued_.store(0, std::memory_order_release);
    released.swap(waiting_);
    wake_.notify_all();
  }
  for (auto& sleeper : released) sleeper->wake.release();
}

}  // namespace Platform::Emu
