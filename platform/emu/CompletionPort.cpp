#include "platform/emu/CompletionPort.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/LastError.h"
#include "platform/Processor.h"
#include "platform/Synchronization.h"

namespace Platform::Emu {
namespace {

// How long a waiter spins for a packet before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(40);
// How long a packet waits for a spinner to come back before a sleeper is woken for it.
constexpr auto kHandOverWait = std::chrono::microseconds(5);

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

enum SlotHolds : uint32_t { kSlotFree, kSlotSpinning, kSlotFilling, kSlotFilled };
constexpr uint32_t kHoldsMask = 3;

constexpr uint32_t Holds(uint32_t state) { return state & kHoldsMask; }
constexpr uint32_t WithHolds(uint32_t state, uint32_t holds) { return (state & ~kHoldsMask) | holds; }

}  // namespace

// A packet goes to a spinner only while none is queued, so that packets posted one after the
// other come out in order.
bool CompletionPort::Post(const Packet& packet) {
  if (closed_.load(std::memory_order_acquire)) return false;
  if (queued_.load(std::memory_order_acquire) == 0 && HandOver(packet)) return true;
  Sleeper* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (!waiting_.empty()) {
      sleeper = waiting_.back();
      waiting_.pop_back();
      asleep_.store(waiting_.size(), std::memory_order_relaxed);
      sleeper->packet = packet;
      sleeper->handed = true;
    } else {
      queue_.push_back(packet);
      queued_.store(queue_.size(), std::memory_order_release);
      if (timedSleepers_ != 0) wake_.notify_one();
    }
  }
  if (sleeper != nullptr) sleeper->Release();
  return true;
}

// With no spinner, a waiter that has just handled a packet is often back within a moment: the
// packet waits for it a little, which costs less than a sleeper's wake-up. Without sleepers it
// is queued at once for whoever comes.
bool CompletionPort::HandOver(const Packet& packet) {
  if (HandToSpinner(packet)) return true;
  if (asleep_.load(std::memory_order_relaxed) == 0) return false;
  const auto until = std::chrono::steady_clock::now() + kHandOverWait;
  for (uint32_t i = 1;; ++i) {
    YieldProcessor();
    if (queued_.load(std::memory_order_relaxed) != 0) return false;
    if ((i & 15) == 0 && HandToSpinner(packet)) return true;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

bool CompletionPort::HandToSpinner(const Packet& packet) {
  for (SpinSlot& slot : slots_) {
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    if (Holds(state) != kSlotSpinning ||
        !slot.state.compare_exchange_strong(state, WithHolds(state, kSlotFilling), std::memory_order_acquire)) {
      continue;
    }
    slot.bytes.store(packet.bytes, std::memory_order_relaxed);
    slot.key.store(packet.key, std::memory_order_relaxed);
    slot.overlapped.store(packet.overlapped, std::memory_order_relaxed);
    slot.error.store(packet.error, std::memory_order_relaxed);
    slot.state.store(WithHolds(state, kSlotFilled), std::memory_order_release);
    return true;
  }
  return false;
}

CompletionPort::SpinSlot* CompletionPort::TakeSpinSlot(uint32_t* taking) {
  for (SpinSlot& slot : slots_) {
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    if (Holds(state) != kSlotFree) continue;
    const uint32_t next = WithHolds(state + kHoldsMask + 1, kSlotSpinning);
    if (slot.state.compare_exchange_strong(state, next, std::memory_order_acq_rel)) {
      *taking = next;
      return &slot;
    }
  }
  return nullptr;
}

// The packet read stays valid only if the slot still holds it as it was seen: a poster writes
// a slot only after a new taking.
bool CompletionPort::TakeLeftPacket(SpinSlot& slot, uint32_t state, Packet* packet) {
  const Packet seen{slot.bytes.load(std::memory_order_relaxed), slot.key.load(std::memory_order_relaxed),
                    slot.overlapped.load(std::memory_order_relaxed), slot.error.load(std::memory_order_relaxed)};
  if (!slot.state.compare_exchange_strong(state, WithHolds(state, kSlotFree), std::memory_order_acq_rel)) return false;
  *packet = seen;
  return true;
}

bool CompletionPort::TakeAnyLeftPacket(Packet* packet) {
  for (SpinSlot& slot : slots_) {
    const uint32_t state = slot.state.load(std::memory_order_acquire);
    if (Holds(state) == kSlotFilled && TakeLeftPacket(slot, state, packet)) return true;
  }
  return false;
}

// Spins in a free slot until a packet comes or the time is up; a packet left in another slot
// is taken first.
bool CompletionPort::SpinFor(Packet* packet, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (TakeAnyLeftPacket(packet)) return true;
    uint32_t taking = 0;
    SpinSlot* slot = TakeSpinSlot(&taking);
    if (slot == nullptr) return false;
    const Spun spun = Spin(*slot, taking, until, packet);
    if (spun != Spun::Moved) return spun == Spun::Packet;
  }
}

// Spins in the slot taken. It gives the slot up at the time limit, when packets are queued
// (posted while no one spun) or the port closes, and moves when another slot's packet waits.
CompletionPort::Spun CompletionPort::Spin(SpinSlot& slot, uint32_t taking,
                                          std::chrono::steady_clock::time_point until, Packet* packet) {
  for (uint32_t i = 0;; ++i) {
    uint32_t state = slot.state.load(std::memory_order_acquire);
    // Another waiter took the packet left here: this one spins on in another taking.
    if ((state & ~kHoldsMask) != (taking & ~kHoldsMask) || Holds(state) == kSlotFree) return Spun::Moved;
    if (Holds(state) == kSlotFilled) {
      if (TakeLeftPacket(slot, state, packet)) return Spun::Packet;
      continue;
    }
    if (Holds(state) == kSlotSpinning) {
      bool leave = queued_.load(std::memory_order_relaxed) != 0 || closed_.load(std::memory_order_relaxed);
      Spun left = Spun::GaveUp;
      if (!leave && (i & 63) == 63) {
        leave = std::chrono::steady_clock::now() >= until;
        for (SpinSlot& other : slots_) {
          if (!leave && &other != &slot && Holds(other.state.load(std::memory_order_relaxed)) == kSlotFilled) {
            leave = true;
            left = Spun::Moved;
          }
        }
      }
      if (leave && slot.state.compare_exchange_strong(state, WithHolds(state, kSlotFree), std::memory_order_acq_rel)) {
        return left;
      }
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
      !closed_.load(std::memory_order_acquire) && SpinFor(packet, start + kSpinTime)) {
    return kErrorSuccess;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = start + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return kErrorAbandonedWait0;
    if (PopLocked(packet)) return kErrorSuccess;
    if (milliseconds == 0) return kWaitTimeout;
    if (milliseconds == kInfinite) {
      Sleeper sleeper;
      waiting_.push_back(&sleeper);
      asleep_.store(waiting_.size(), std::memory_order_relaxed);
      lock.unlock();
      sleeper.wake.acquire();
      for (uint32_t i = 0; !sleeper.done.load(std::memory_order_acquire); ++i) {
        if (i < 64) {
          YieldProcessor();
        } else {
          std::this_thread::yield();  // the poster was taken off the processor
        }
      }
      if (!sleeper.handed) return kErrorAbandonedWait0;
      *packet = sleeper.packet;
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
  std::vector<Sleeper*> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(true, std::memory_order_release);
    queue_.clear();
    queued_.store(0, std::memory_order_release);
    released.swap(waiting_);
    asleep_.store(0, std::memory_order_relaxed);
    wake_.notify_all();
  }
  for (Sleeper* sleeper : released) sleeper->Release();
}

}  // namespace Platform::Emu
