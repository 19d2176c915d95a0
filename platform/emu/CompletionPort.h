#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "platform/IoCompletion.h"
#include "platform/Native.h"
#include "platform/emu/EventObject.h"

// The completion side of the emulated kernel's overlapped requests.
namespace Platform::Emu {

// Where the completions of an associated object go: a completion port, or a thread-pool I/O
// object. `status` is the request's own.
class CompletionTarget {
 public:
  virtual ~CompletionTarget() = default;
  virtual void Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) = 0;
};

// A request that has been started on an object and not finished: its record, and the event
// the record named when it started (taken then, so that completing needs no look-up; beside a
// real system, the system's event).
struct PendingRequest {
  OVERLAPPED* overlapped = nullptr;
#if defined(_WIN32)
  HANDLE event = nullptr;
#else
  std::shared_ptr<EventObject> event;
#endif
};

// A kernel object whose requests complete asynchronously.
class OverlappedObject : public KernelObject {
 public:
  using KernelObject::KernelObject;

  // False when the object is associated already.
  bool Associate(std::shared_ptr<CompletionTarget> target, uintptr_t key);
  // Cancels the pending request with that record, or all for null; false when there was none.
  virtual bool CancelIo(OVERLAPPED* overlapped) = 0;

  // Marks the record pending and resets its event; false (87) for a handle in hEvent that is
  // not an event. Called as a request starts.
  static bool Begin(OVERLAPPED* overlapped, PendingRequest& request);
  // Finishes a request: status and bytes into the record, the event signalled, the completion
  // delivered to the associated target (none: only the event tells).
  void Finish(const PendingRequest& request, NTSTATUS status, uint32_t bytes);

 private:
  std::mutex mutex_;
  std::shared_ptr<CompletionTarget> target_;  // set once, kept for the object's life
  uintptr_t key_ = 0;                         // written before the target is published
  std::atomic<CompletionTarget*> published_{nullptr};
};

// An I/O completion port. A waiter first spins a few microseconds in one of the port's few spin
// slots, where a poster drops its packet without taking the port's lock, so that a request
// answered at once costs neither a lock nor a sleep and wake-up; then it sleeps. A packet that
// finds no spinner waits a moment for one to come back, then goes to a sleeper: sleepers are
// released last come, first served, as on Windows, each handed its packet directly, so that a
// woken waiter need not take the lock. A packet is queued only while no waiter is asleep.
class CompletionPort : public KernelObject, public CompletionTarget {
 public:
  struct Packet {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    OVERLAPPED* overlapped = nullptr;
    uint32_t error = 0;
  };

  explicit CompletionPort(uint32_t concurrency)
      : KernelObject(ObjectKind::CompletionPort), concurrency_(concurrency) {}

  void Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) override;
  // False once the port's handle is closed.
  bool Post(const Packet& packet);
  // 0 with a packet; 258 after the time-out; 735 when the port is closed.
  uint32_t Dequeue(Packet* packet, uint32_t milliseconds);
  uint32_t Concurrency() const { return concurrency_; }
  size_t Queued() const;
  // Waiters asleep on the port now; lets tests close it only once they wait.
  size_t Sleeping() const;

  // Queued packets are dropped and every waiter is released with 735.
  void OnHandleClosed() override;

 private:
  static constexpr uint32_t kSpinSlots = 2;

  // One spinning waiter's place. Its state word counts the slot's takings above two bits of
  // what it holds (free, a spinner, a packet being dropped in, a packet), so that a spinner
  // tells its own taking from a later one. A packet left in it while its spinner is kept off
  // the processor may be taken by another waiter.
  struct alignas(64) SpinSlot {
    std::atomic<uint32_t> state{0};
    std::atomic<uint32_t> bytes{0};  // the packet, written while the slot is being filled
    std::atomic<uintptr_t> key{0};
    std::atomic<OVERLAPPED*> overlapped{nullptr};
    std::atomic<uint32_t> error{0};
  };
  enum class Spun { Packet, Moved, GaveUp };

  // One sleeping waiter, on its own stack. The poster that hands it a packet (or the close that
  // releases it) says last that it is done with it, and the waiter leaves only then.
  struct Sleeper {
    std::binary_semaphore wake{0};
    Packet packet;
    bool handed = false;  // written before the release
    std::atomic<bool> done{false};

    void Release() {
      wake.release();
      done.store(true, std::memory_order_release);
    }
  };

  bool HandOver(const Packet& packet);
  bool HandToSpinner(const Packet& packet);
  SpinSlot* TakeSpinSlot(uint32_t* taking);
  static bool TakeLeftPacket(SpinSlot& slot, uint32_t state, Packet* packet);
  bool TakeAnyLeftPacket(Packet* packet);
  bool SpinFor(Packet* packet, std::chrono::steady_clock::time_point until);
  Spun Spin(SpinSlot& slot, uint32_t taking, std::chrono::steady_clock::time_point until, Packet* packet);
  bool PopLocked(Packet* packet);

  const uint32_t concurrency_;
  std::atomic<bool> closed_{false};  // written under the lock
  std::atomic<size_t> queued_{0};    // queue_.size(), for those that look without the lock
  std::atomic<size_t> asleep_{0};    // waiting_.size(), likewise
  SpinSlot slots_[kSpinSlots];
  alignas(64) mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Packet> queue_;
  uint32_t timedSleepers_ = 0;     // timed waits on wake_
  std::vector<Sleeper*> waiting_;  // untimed waits, the latest last
};

}  // namespace Platform::Emu
