/*
 * Routes filter-driver calls to the in-process emulator while completions travel through real
 * system facilities. Loading, connecting, sending, reading and replying go straight to
 * FilterDriver; the remaining calls look the connection up in the emulated handle table. A
 * connection gets a completion target before its finished requests can be reported: a system port
 * through Associate, or a thread-pool object through CreateIo. Closed thread-pool objects are
 * parked, not freed, because queued callbacks still point at them. ForgetClosedRoutedIo releases
 * them and must run only once those callbacks have ended.
 */
#include "platform/emu/EmulatorRoute.h"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/LastError.h"
#include "platform/emu/CompletionPort.h"
#include "platform/emu/FilterDriver.h"
#include "platform/emu/HandleTable.h"
#include "platform/emu/Immortal.h"

namespace Platform::Emu {
namespace {

// Where the emulated table's handles lie beside the system's (platform/emu/HandleTable.h).
constexpr uintptr_t kFirstHandle = 0x40000000;
// The end is exclusive: 0x40000000 belongs to the emulator and 0x80000000 does not. The invalid
// handle value, all bits set, also falls outside.
constexpr uintptr_t kHandleEnd = 0x80000000;

// Callers treat a null result as a bad handle and set the last error themselves, so the lookup
// leaves it alone.
std::shared_ptr<OverlappedObject> Connection(HANDLE handle) {
  return HandleTable::Instance().LookupAs<OverlappedObject>(handle, ObjectKind::Port);
}

// A system completion port: the packet carries the request's own status, so the port's waiter
// sees a failed request fail as it would on a real port.
class SystemPort final : public CompletionTarget {
 public:
  // The port is borrowed: nothing here closes it, so it must stay open for as long as completions
  // can arrive.
  explicit SystemPort(HANDLE port) : port_(port) {}
  void Deliver(uintptr_t key, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) override {
    // PostQueuedCompletionStatus has no parameter for a status, so the native call is used to
    // carry a failure through.
    NtSetIoCompletion(port_, key, reinterpret_cast<uintptr_t>(overlapped), status, bytes);
  }

 private:
  const HANDLE port_;
};

// Thread-pool I/O on an emulated connection: each finished request submits the system work
// item once, and its callback hands the oldest outcome to the kit's I/O callback.
class RoutedIo final : public CompletionTarget {
 public:
  // Open must succeed before the object is associated with a connection, since Deliver submits the
  // work item that Open creates.
  RoutedIo(PTP_WIN32_IO_CALLBACK callback, void* context) : callback_(callback), context_(context) {}
  ~RoutedIo() override {
    // The item is null when Open failed. Closing it does not wait for callbacks, and those use
    // this object as their context, so the owner may drop the object only after they have run.
    if (work_ != nullptr) CloseThreadpoolWork(work_);
  }

  // The work item joins no cleanup group: the group's close would close it under the I/O object.
  bool Open(PTP_CALLBACK_ENVIRON environment) {
    TP_CALLBACK_ENVIRON own;
    if (environment != nullptr) own = *environment;
    // Works on a copy, so the caller's environment keeps its cleanup group while its other
    // settings carry over to the work item.
    own.CleanupGroup = nullptr;
    own.CleanupGroupCancelCallback = nullptr;
    work_ = CreateThreadpoolWork(Run, this, &own);
    return work_ != nullptr;
  }

  // The outcome is queued before the work is submitted, so a callback that starts at once finds
  // it. The key is ignored, as thread-pool callbacks receive none.
  void Deliver(uintptr_t, OVERLAPPED* overlapped, NTSTATUS status, uint32_t bytes) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      // I/O callbacks expect a Win32 error, not an NTSTATUS: STATUS_CANCELLED, for example,
      // arrives as 995.
      outcomes_.push_back(Outcome{overlapped, RtlNtStatusToDosError(status), bytes});
    }
    SubmitThreadpoolWork(work_);
  }

  void Wait(bool cancelPending) {
    // The lock must not be held here: running callbacks take it in Run, and waiting for them under
    // it would deadlock.
    WaitForThreadpoolWorkCallbacks(work_, cancelPending);
    // The dropped submissions leave their outcomes behind.
    if (cancelPending) {
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes_.clear();
    }
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only later deliveries are refused. Outcomes queued before this still reach the callback.
    closed_ = true;
  }

 private:
  struct Outcome {
    OVERLAPPED* overlapped = nullptr;
    uint32_t error = 0;
    uint32_t bytes = 0;
  };

  static void Run(PTP_CALLBACK_INSTANCE instance, void* context, PTP_WORK) {
    auto* self = static_cast<RoutedIo*>(context);
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // A submission can find nothing when Wait cleared the queue between the push in Deliver and
      // its submit.
      if (self->outcomes_.empty()) return;
      outcome = self->outcomes_.front();
      self->outcomes_.pop_front();
    }
    // Called without the lock, so the callback may start requests or close this very object. The
    // PTP_IO it gets is the object's address, the same value CreateIo returned.
    self->callback_(instance, self->context_, outcome.overlapped, outcome.error, outcome.bytes,
                    reinterpret_cast<PTP_IO>(self));
  }

  const PTP_WIN32_IO_CALLBACK callback_;
  void* const context_;
  PTP_WORK work_ = nullptr;
  std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  bool closed_ = false;
};

// The object's own lock covers just the two collections of I/O objects; it is not held while
// callbacks are waited for.
class Route final : public IFilterRoute {
 public:
  HRESULT Load(const char16_t* driverName) override {
    if (driverName == nullptr) return kHResultInvalidArgument;
    return FilterDriver::Instance().Load(driverName);
  }
  HRESULT Connect(const char16_t* portName, HANDLE* port) override {
    if (portName == nullptr || port == nullptr) return kHResultInvalidArgument;
    return FilterDriver::Instance().Connect(portName, port);
  }
  HRESULT Send(HANDLE port, const void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t* returned) override {
    return FilterDriver::Instance().Send(port, in, inSize, out, outSize, returned);
  }
  HRESULT ReadMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, uint32_t size, OVERLAPPED* overlapped) override {
    return FilterDriver::Instance().GetMessage(port, buffer, size, overlapped);
  }
  HRESULT Reply(HANDLE port, FILTER_REPLY_HEADER* reply, uint32_t size) override {
    return FilterDriver::Instance().Reply(port, reply, size);
  }

  // Closed ones too: the system never hands out such values, and they fail here as they should.
  bool Owns(HANDLE handle) const override {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    return value >= kFirstHandle && value < kHandleEnd;
  }

  bool Close(HANDLE handle) override {
    if (HandleTable::Instance().Remove(handle)) return true;
    SetLastError(kErrorInvalidHandle);
    return false;
  }

  HANDLE Associate(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrency) override {
    auto connection = Connection(file);
    if (!connection) {
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    HANDLE port = existingPort;
    if (port == nullptr) {
      // Passing the invalid handle as the file creates a port bound to no file. The concurrency
      // matters only here; an existing port keeps its own.
      port = CreateIoCompletionPort(kInvalidHandleValue, nullptr, 0, concurrency);
      if (port == nullptr) return nullptr;
    }
    if (!connection->Associate(std::make_shared<SystemPort>(port), key)) {
      // Only a port created by this call is closed; the caller's stays open. The error is set
      // after the close so that CloseHandle cannot overwrite it.
      if (existingPort == nullptr) CloseHandle(port);
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    return port;
  }

  bool Cancel(HANDLE file, OVERLAPPED* overlapped) override {
    auto connection = Connection(file);
    if (!connection) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    if (!connection->CancelIo(overlapped)) {
      SetLastError(kErrorNotFound);
      return false;
    }
    return true;
  }

  PTP_IO CreateIo(HANDLE file, PTP_WIN32_IO_CALLBACK callback, void* context,
                  PTP_CALLBACK_ENVIRON environment) override {
    auto connection = Connection(file);
    if (!connection) {
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    auto io = std::make_shared<RoutedIo>(callback, context);
    // On failure the last error stays as CreateThreadpoolWork left it, and the object is freed on
    // return.
    if (!io->Open(environment)) return nullptr;
    if (!connection->Associate(io, 0)) {
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    // The id is taken before the pointer is moved into the map, since the moved-from pointer would
    // be null.
    const auto id = reinterpret_cast<PTP_IO>(io.get());
    std::lock_guard<std::mutex> lock(mutex_);
    open_.emplace(id, std::move(io));
    return id;
  }

  bool OwnsIo(PTP_IO io) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.count(io) != 0;
  }
  // Nothing needs announcing or taking back: each finished request submits its own work, so no
  // count of expected completions is kept.
  void StartIo(PTP_IO) override {}
  void CancelIo(PTP_IO) override {}
  void WaitForIoCallbacks(PTP_IO io, bool cancelPending) override {
    // Find returns a shared reference and releases the lock, so callbacks may use this route
    // during the wait. An unknown or already closed id is ignored.
    if (std::shared_ptr<RoutedIo> routed = Find(io)) routed->Wait(cancelPending);
  }
  // Callbacks already queued still run, so the object stays until the emulator is reset.
  void CloseIo(PTP_IO io) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(io);
    if (it == open_.end()) return;
    // From here new completions are dropped, and once erased from the open map the id is no longer
    // owned.
    it->second->Close();
    closed_.push_back(std::move(it->second));
    open_.erase(it);
  }

  // Drops the closed I/O objects; every callback of theirs has run by now.
  void ForgetClosed() {
    // Declared before the lock, so it is destroyed after the lock is released and the work items
    // are closed outside it. An object that a connection still references lives on until that
    // reference goes.
    std::vector<std::shared_ptr<RoutedIo>> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    doomed.swap(closed_);
  }

 private:
  std::shared_ptr<RoutedIo> Find(PTP_IO io) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(io);
    return it == open_.end() ? nullptr : it->second;
  }

  mutable std::mutex mutex_;
  std::unordered_map<PTP_IO, std::shared_ptr<RoutedIo>> open_;
  std::vector<std::shared_ptr<RoutedIo>> closed_;
};

Route& TheRoute() {
  // The static is initialised once even when several threads arrive together, so all callers share
  // one set of I/O objects.
  static Route* route = Immortal(new Route());
  return *route;
}

}  // namespace

IFilterRoute& EmulatorRoute() { return TheRoute(); }

void ForgetClosedRoutedIo() { TheRoute().ForgetClosed(); }

}  // namespace Platform::Emu
