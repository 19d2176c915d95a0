#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IoCompletion.h"
#include "platform/emu/CompletionPort.h"
#include "platform/emu/DriverEmulator.h"

// The kernel side of the emulated minifilter: its seven communication ports, the connections
// the kit makes to them, the reads the kit keeps pending, the messages waiting for the kit's
// answers. Tests reach it through DriverEmulator; the kit through platform/FilterManager.h.
namespace Platform::Emu {

class DriverControl;
class FilterDriver;

// The kit's end of one connection, behind its handle. Its requests are the reads of messages.
class FilterConnection : public OverlappedObject {
 public:
  FilterConnection(FilterDriver& driver, DriverPort port)
      : OverlappedObject(ObjectKind::Port), driver_(driver), port_(port) {}

  DriverPort Port() const { return port_; }
  bool CancelIo(OVERLAPPED* overlapped) override;
  void OnHandleClosed() override;

  // Written under the port's lock.
  std::atomic<bool> closed{false};  // the kit closed its handle
  std::atomic<bool> broken{false};  // the driver dropped it
  bool Usable() const { return !closed.load(std::memory_order_acquire) && !broken.load(std::memory_order_acquire); }

 private:
  FilterDriver& driver_;
  const DriverPort port_;
};

class FilterDriver {
 public:
  using HRESULT = int32_t;
  using Answer = DriverEmulator::Answer;
  using Message = DriverEmulator::Message;

  static FilterDriver& Instance();

  // ---- the Filter Manager calls ----
  HRESULT Load(std::u16string_view name);
  HRESULT Connect(std::u16string_view portName, HANDLE* handle);
  HRESULT GetMessage(HANDLE handle, void* area, uint32_t size, OVERLAPPED* overlapped);
  HRESULT Reply(HANDLE handle, const void* reply, uint32_t size);
  HRESULT Send(HANDLE handle, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);

  // ---- connection events ----
  bool CancelReads(FilterConnection& connection, OVERLAPPED* overlapped);
  void Closed(FilterConnection& connection);

  // ---- the scripted side ----
  Answer Deliver(const Message& message);
  void Reset();
  void MarkLoaded();
  void Unload();
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  void FailLoad(HRESULT hresult, uint64_t count);
  void FailConnect(DriverPort port, HRESULT hresult, uint64_t count);
  void Disconnect(DriverPort port);
  size_t PendingReads(DriverPort port) const;
  bool WaitForReads(DriverPort port, size_t count, uint32_t timeoutMs) const;
  size_t Connections(DriverPort port) const;
  uint64_t LateAnswers() const { return lateAnswers_.load(std::memory_order_relaxed); }

  DriverControl& Control() { return *control_; }
  void Violation(std::string text);
  std::vector<std::string> Violations() const;
  void ClearViolations();

 private:
  // What the driver expects back for a message.
  enum class Expect { None, Verdicts, Empty };
  enum class State : uint32_t { Waiting, Answered, Disconnected };
  // What became of a message no longer waiting, to tell a second or a late answer.
  enum class Past : uint8_t { Answered, TimedOut, TakesNone, Dropped };
  static constexpr size_t kPastKept = 8192;

  struct Read {
    std::shared_ptr<FilterConnection> connection;
    uint8_t* area;
    uint32_t capacity;
    PendingRequest request;
  };

  struct InFlight {
    uint64_t id = 0;
    uint32_t kind = 0;
    Expect expect = Expect::None;
    const FilterConnection* connection = nullptr;
    bool itemsKnown = false;
    // The verdict items sent, 48 bytes each, in the sender's record: the sender waits in
    // Deliver for as long as the message can be answered.
    std::span<const uint8_t> items;
    std::atomic<State> state{State::Waiting};
    std::atomic<bool> sleeping{false};  // the sender waits on `answered`: an answer must wake it
    std::mutex mutex;
    std::condition_variable answered;
    // The answer, written before state leaves Waiting: its size, result word and data.
    uint32_t replySize = 0;
    uint64_t result = 0;
    std::vector<uint8_t> data;
  };

  // The reads and connections under one lock, the messages waiting for answers under another,
  // so that answers and new reads do not contend; a holder of both takes `mutex` first.
  struct Port {
    mutable std::mutex mutex;
    mutable std::condition_variable readsChanged;
    mutable uint32_t readWaiters = 0;
    std::deque<Read> reads;
    std::vector<FilterConnection*> connections;
    HRESULT connectFailure = 0;
    uint64_t connectFailures = 0;

    mutable std::mutex flightMutex;
    // As many as senders wait in Deliver: a short list, searched by id.
    std::vector<std::shared_ptr<InFlight>> inFlight;
    // The last messages no longer waiting, by id modulo the ring's size (ids only grow).
    struct PastEntry {
      uint64_t id = 0;
      Past past = Past::Answered;
    };
    std::vector<PastEntry> past = std::vector<PastEntry>(kPastKept);
  };

  FilterDriver();
  Port& PortOf(DriverPort port) { return ports_[static_cast<uint32_t>(port)]; }
  const Port& PortOf(DriverPort port) const { return ports_[static_cast<uint32_t>(port)]; }
  std::shared_ptr<FilterConnection> LookupConnection(HANDLE handle) const;
  static Expect ExpectFor(DriverPort port, uint32_t kind);
  // The message waiting with that id, taken off the port's list; null when none waits.
  static std::shared_ptr<InFlight> TakeLocked(Port& port, uint64_t id, const FilterConnection* connection);
  static void RememberLocked(Port& port, uint64_t id, Past past);
  // Cuts connections off (those of `only`, or every one of the port): their reads finish with
  // `status`, their waiting messages end Disconnected.
  void DropLocked(Port& port, const FilterConnection* only, bool closing, std::vector<Read>& reads,
                  std::vector<std::shared_ptr<InFlight>>& messages);
  static void FinishDropped(std::vector<Read>& reads, std::vector<std::shared_ptr<InFlight>>& messages,
                            NTSTATUS status);
  void CheckAnswer(const InFlight& message, const uint8_t* reply, uint32_t size);
  Answer WaitForAnswer(Port& port, const std::shared_ptr<InFlight>& message, uint32_t timeoutMs);

  Port ports_[kDriverPortCount];
  std::atomic<bool> loaded_{false};
  std::atomic<uint64_t> nextId_{1};
  std::atomic<uint64_t> lateAnswers_{0};
  mutable std::mutex stateMutex_;  // the load plan and the violations
  HRESULT loadFailure_ = 0;
  uint64_t loadFailures_ = 0;
  std::vector<std::string> violations_;
  std::unique_ptr<DriverControl> control_;
};

}  // namespace Platform::Emu
