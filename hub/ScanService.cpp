/*
 * Runs the service side of five filter ports on which the driver delivers scan messages. Start
 * creates two completion ports, one for normal and one for low-priority traffic, then the worker
 * threads, and connects the filter ports last. Each worker loops over its completion port, hands a
 * message to the registered callback, sends the answer and posts the read again. Shutdown runs in
 * the opposite direction: ports close, workers end, and only then is the memory they use freed.
 */
#include "hub/ScanService.h"

#include <cstdlib>
#include <cstring>

#include "hub/PortClientState.h"
#include "platform/LastError.h"
#include "platform/Threads.h"

namespace Z::QB {
namespace {

using Platform::HANDLE;

// Indexed by PortIndex, so the order must match that enumeration.
constexpr const char16_t* kPortNames[] = {u"\\SXScanFilePort", u"\\SXScanFileLowPort", u"\\SXScanRegPort",
                                          u"\\SXScanImagePort", u"\\SXScanProcessPort"};
constexpr uint32_t kLowWorkers = 2;
constexpr uint32_t kLowPortReads = 4;
constexpr uint32_t kBackgroundCommand = 8221;
constexpr uint32_t kEnable[] = {8398, 8396, 8395, 8397, 8393};
constexpr uint32_t kDisable[] = {8393, 8395, 8396, 8398, 8397};
// The wait reports this code when the completion port's handle is closed under a waiting worker.
// Both constants are HRESULTs, because RunWorker converts the last error before comparing: 735
// becomes 0x800702DF.
constexpr Platform::HRESULT kCompletionPortClosed = Platform::HResultFromWin32(735);
constexpr Platform::HRESULT kInvalidHandle = Platform::HResultFromWin32(6);
// The thread parameter of a low-priority worker; normal workers get null.
void* const kLowPriorityWorker = reinterpret_cast<void*>(uintptr_t{1});

void SendServiceCommands(const uint32_t (&numbers)[5], uint64_t value) {
  for (uint32_t number : numbers) SendServiceOption(number, value);
}

// A low-priority worker tells the driver when it enters and leaves background mode.
void SendBackgroundNotice(uint8_t entering) {
  ControlUse use;
  if (!use.Ready()) return;
  // The payload is 16 bytes: the flag in the first, seven zero bytes, then the thread value at
  // offset 8.
  uint8_t request[kRequestHeaderSize + 16] = {};
  FillRequestHeader(request, sizeof request, kBackgroundCommand);
  request[kRequestHeaderSize] = entering;
  const uint64_t thread = reinterpret_cast<uintptr_t>(Platform::GetCurrentThread());
  std::memcpy(request + kRequestHeaderSize + 8, &thread, 8);
  uint32_t returned = 0;
  SendRequest(request, sizeof request, nullptr, 0, &returned);
}

// The exchange lets just one caller see the handle, so it is closed once even if a disconnect and
// a stop both get here.
void CloseAndForget(std::atomic<HANDLE>& handle) {
  if (HANDLE value = handle.exchange(nullptr, std::memory_order_acq_rel)) Platform::CloseHandle(value);
}

}  // namespace

ScanService& ScanService::Instance() {
  static ScanService* service = new ScanService();  // its workers may outlive statics
  return *service;
}

// Normal and low-priority workers are numbered separately from 0, so the index means nothing
// without the flag. An index beyond the group's array, or an array not allocated, gives null.
ScanObjectAnswer* ScanService::Slot(uint32_t worker, bool lowPriority) const {
  ScanObjectAnswer* slots = (lowPriority ? lowSlots_ : normalSlots_).load(std::memory_order_acquire);
  const uint32_t count = lowPriority ? kLowWorkers : workers_.load(std::memory_order_relaxed);
  return slots != nullptr && worker < count ? slots + worker : nullptr;
}

// Any failure sets the error, which skips the remaining steps and leads to one common teardown.
// That teardown must cope with every partial state, from missing arrays to some threads running.
uint32_t ScanService::Start() {
  PortClientState& shared = PortClientState::Instance();
  // Read once and kept in workers_, so the array sizes, the slot bound and the last-worker test
  // agree for the whole run.
  const uint32_t workers = shared.normalWorkers.load(std::memory_order_relaxed);
  for (PortRecord& port : ports_) {
    port.handle.store(nullptr, std::memory_order_relaxed);
    port.closing.store(0, std::memory_order_relaxed);
  }
  // Workers take their indexes from these counters. Left over from a run with 8 workers, the count
  // would number the first new one 8, beyond its slot array.
  normalStarted_.store(0, std::memory_order_relaxed);
  lowStarted_.store(0, std::memory_order_relaxed);
  workers_.store(workers, std::memory_order_relaxed);

  uint32_t error = 0;
  auto* normalSlots = static_cast<ScanObjectAnswer*>(std::calloc(workers, sizeof(ScanObjectAnswer)));
  auto* lowSlots = static_cast<ScanObjectAnswer*>(std::calloc(kLowWorkers, sizeof(ScanObjectAnswer)));
  normalSlots_.store(normalSlots, std::memory_order_release);
  lowSlots_.store(lowSlots, std::memory_order_release);
  normalThreads_ = static_cast<HANDLE*>(std::calloc(workers, sizeof(HANDLE)));
  if (normalSlots == nullptr || lowSlots == nullptr || normalThreads_ == nullptr) error = kPortErrorNoMemory;

  if (error == 0) {
    // Manual reset and initially unset, so once the last normal worker signals it, it stays set.
    allStarted_.store(Platform::CreateEventW(nullptr, true, false, nullptr), std::memory_order_release);
    if (allStarted_.load() == nullptr) error = Platform::GetLastError();
  }
  if (error == 0) {
    // The last argument limits how many workers run at once: 8 workers give 6. With 2 workers it
    // is 0, which Windows takes as the number of processors.
    mainPort_.store(Platform::CreateIoCompletionPort(Platform::kInvalidHandleValue, nullptr, 0, workers - 2));
    if (mainPort_.load() == nullptr) error = Platform::GetLastError();
  }
  if (error == 0) {
    lowPort_.store(Platform::CreateIoCompletionPort(Platform::kInvalidHandleValue, nullptr, 0, kLowWorkers));
    if (lowPort_.load() == nullptr) error = Platform::GetLastError();
  }
  if (error == 0) {
    const struct {
      PortIndex port;
      uint32_t reads;
    } order[] = {{kFile, 2 * workers}, {kFileLow, kLowPortReads}, {kRegistry, 2 * workers},
                 {kProcess, 2 * workers}, {kImage, 2 * workers}};
    // With 8 workers each normal port gets 16 reads and the low port 4. All buffers exist before a
    // port connects, because ConnectPort posts them at once.
    for (const auto& entry : order) {
      if (!ports_[entry.port].AllocateBuffers(entry.reads)) {
        error = kPortErrorNoMemory;
        break;
      }
    }
  }
  for (uint32_t i = 0; error == 0 && i < kLowWorkers; ++i) {
    lowThreads_[i] = Platform::CreateThread(nullptr, 0, WorkerMain, kLowPriorityWorker, 0, nullptr);
    if (lowThreads_[i] == nullptr) error = Platform::GetLastError();
    // Counted only after success, so EndWorkers posts and waits for exactly the threads that
    // exist. If the second creation fails, the count stays 1.
    if (error == 0) ++lowThreadCount_;
  }
  for (uint32_t i = 0; error == 0 && i < workers; ++i) {
    normalThreads_[i] = Platform::CreateThread(nullptr, 0, WorkerMain, nullptr, 0, nullptr);
    if (normalThreads_[i] == nullptr) error = Platform::GetLastError();
    if (error == 0) ++normalThreadCount_;
  }
  // Connected after the workers exist, so arriving messages find threads already there to take
  // them.
  for (PortIndex index : {kFile, kFileLow, kRegistry, kImage, kProcess}) {
    if (error != 0) break;
    error = ConnectPort(index);
  }
  if (error != 0) {
    SendServiceCommands(kDisable, 0);
    // The ports close before the workers end, and the buffers go last, since a worker may still be
    // using one.
    for (int i = kPortCount - 1; i >= 0; --i) ports_[i].Close();
    EndWorkers();
    FreeAll();
    return error;
  }
  // Waits at most 100 milliseconds for the normal workers; running out of time is not an error,
  // and the driver is enabled either way.
  if (normalStarted_.load(std::memory_order_acquire) < workers) {
    Platform::WaitForSingleObject(allStarted_.load(std::memory_order_acquire), 100);
  }
  SendServiceCommands(kEnable, 1);
  return 0;
}

// Connects, binds the port to its completion port and posts every read; the first error ends.
uint32_t ScanService::ConnectPort(PortIndex index) {
  PortRecord& port = ports_[index];
  HANDLE handle = nullptr;
  const Platform::HRESULT connected =
      Platform::FilterConnectCommunicationPort(kPortNames[index], 0, nullptr, 0, nullptr, &handle);
  if (connected != 0) return TranslateResult(connected);
  // Stored before the next steps can fail, so that the teardown in Start finds the handle on the
  // record.
  port.handle.store(handle, std::memory_order_release);
  HANDLE completion = (index == kFileLow ? lowPort_ : mainPort_).load(std::memory_order_acquire);
  // The record's address becomes the completion key, by which a worker knows the port of a packet.
  // Binding must come before the reads, or their completions would not reach the completion port.
  if (Platform::CreateIoCompletionPort(handle, completion, reinterpret_cast<uintptr_t>(&port), 0) == nullptr) {
    return Platform::GetLastError();
  }
  for (uint32_t i = 0; i < port.count; ++i) {
    if (const uint32_t error = PostRead(port, *port.buffers[i])) return error;
  }
  return 0;
}

void ScanService::ClosePorts() {
  for (PortIndex index : {kFile, kFileLow, kRegistry, kImage, kProcess}) ports_[index].Close();
}

// Every worker takes one empty packet and ends; the stop waits for each without a limit.
void ScanService::EndWorkers() {
  struct Group {
    std::atomic<HANDLE>& port;
    HANDLE* threads;
    uint32_t& count;
  };
  // Group holds references to the members, so clearing the count below changes the service's own
  // field.
  for (Group group : {Group{mainPort_, normalThreads_, normalThreadCount_}, Group{lowPort_, lowThreads_, lowThreadCount_}}) {
    if (HANDLE port = group.port.load(std::memory_order_acquire)) {
      // The packet has a null key and a null overlapped pointer, which RunWorker takes as the
      // order to end. A worker takes only one, so one per thread is enough. After an immediate
      // disconnect the port is null and only the wait remains.
      for (uint32_t i = 0; i < group.count; ++i) Platform::PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }
    for (uint32_t i = 0; i < group.count; ++i) {
      Platform::WaitForSingleObject(group.threads[i], Platform::kInfinite);
      Platform::CloseHandle(group.threads[i]);
      group.threads[i] = nullptr;
    }
    group.count = 0;
  }
}

// Call it only once the workers have ended: they use the buffers and slots freed here.
void ScanService::FreeAll() {
  for (PortRecord& port : ports_) port.FreeBuffers();
  CloseAndForget(mainPort_);
  CloseAndForget(lowPort_);
  CloseAndForget(allStarted_);
  std::free(normalSlots_.exchange(nullptr, std::memory_order_acq_rel));
  std::free(lowSlots_.exchange(nullptr, std::memory_order_acq_rel));
  std::free(normalThreads_);
  normalThreads_ = nullptr;
}

// The callback is cleared only after the workers have ended, so a message still being handled can
// finish its call.
void ScanService::Stop() {
  SendServiceCommands(kDisable, 0);
  ClosePorts();
  EndWorkers();
  PortClientState::Instance().ClearCallback(kCallbackScanObject);
  FreeAll();
}

// Under the scan state's lock, so that no stop runs meanwhile; nothing here waits.
void ScanService::DisconnectNow() {
  ServiceState& scan = PortClientState::Instance().scan;
  Platform::AcquireSRWLockExclusive(&scan.lock);
  if (scan.state == ServiceState::kStarted) {
    SendServiceCommands(kDisable, 0);
    ClosePorts();
    if (HANDLE port = mainPort_.load(std::memory_order_acquire)) {
      // Posted before the handles close, to wake workers that are waiting. Threads, buffers and
      // slots stay, since a worker may still be inside the callback; a later Stop waits for them
      // and frees the rest.
      for (uint32_t i = 0; i < workers_.load(); ++i) Platform::PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }
    if (HANDLE port = lowPort_.load(std::memory_order_acquire)) {
      for (uint32_t i = 0; i < kLowWorkers; ++i) Platform::PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }
    CloseAndForget(mainPort_);
    CloseAndForget(lowPort_);
    CloseAndForget(allStarted_);
  }
  Platform::ReleaseSRWLockExclusive(&scan.lock);
}

uint32_t ScanService::WorkerMain(void* lowPriority) {
  Instance().RunWorker(lowPriority != nullptr);
  return 0;
}

void ScanService::RunWorker(bool lowPriority) {
  // The index picks the worker's answer slot and goes to the callback as its worker number.
  const uint32_t index = (lowPriority ? lowStarted_ : normalStarted_).fetch_add(1, std::memory_order_acq_rel);
  const HANDLE completion = (lowPriority ? lowPort_ : mainPort_).load(std::memory_order_acquire);
  bool background = false;
  if (lowPriority) {
    background = Platform::SetThreadPriority(Platform::GetCurrentThread(), Platform::kThreadModeBackgroundBegin);
    if (background) SendBackgroundNotice(1);
  } else if (index + 1 == workers_.load(std::memory_order_relaxed)) {
    if (HANDLE event = allStarted_.load(std::memory_order_acquire)) Platform::SetEvent(event);
  }
  uint32_t failures = 0;
  for (;;) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    Platform::OVERLAPPED* overlapped = nullptr;
    const bool ok = Platform::GetQueuedCompletionStatus(completion, &bytes, &key, &overlapped, Platform::kInfinite);
    auto* port = reinterpret_cast<PortRecord*>(key);
    // The cast requires the read's OVERLAPPED to be the first thing in PortBuffer.
    auto* buffer = reinterpret_cast<PortBuffer*>(overlapped);
    if (ok) {
      if (port == nullptr && buffer == nullptr) break;
      failures = 0;
      if (port == nullptr || buffer == nullptr) continue;
      if (port->Open()) Handle(*port, *buffer, bytes, index);
      // Checked again after the message, because the port may have been closed while the callback
      // ran.
      if (!port->Closing() && port->Open()) PostRead(*port, *buffer);
      continue;
    }
    const Platform::HRESULT error = Platform::HResultFromWin32(Platform::GetLastError());
    if (buffer != nullptr) buffer->pending.store(0, std::memory_order_release);
    if (error == kCompletionPortClosed) break;
    // A completion port whose handle is already closed (an immediate disconnect closes it while
    // this worker handles a message) can give no further packet.
    if (buffer == nullptr && error == kInvalidHandle) break;
    // A closing port ends its reads with errors; they are expected, so they neither count as
    // failures nor get posted again.
    if (error == 0 || (port != nullptr && port->Closing())) continue;
    // Every fifth failure in a row pauses for 10 milliseconds, so a port that keeps failing does
    // not spin the thread. A successful packet resets the count.
    if (++failures % 5 == 0) Platform::Sleep(10);
    if (buffer != nullptr && port != nullptr && error != kInvalidHandle && port->Open()) PostRead(*port, *buffer);
  }
  if (background) {
    SendBackgroundNotice(0);
    Platform::SetThreadPriority(Platform::GetCurrentThread(), Platform::kThreadModeBackgroundEnd);
  }
}

// Kinds 1 and 5 carry a scan object whose handle the worker's slot keeps for the message; it is
// emptied before the callback and its handle closed after.
void ScanService::Handle(PortRecord& port, PortBuffer& buffer, uint32_t transferred, uint32_t worker) {
  const ArrivedMessage message(buffer, transferred);
  if (!message.HasKind()) return;
  const uint32_t kind = message.Kind();
  // Other kinds get no callback and no answer, but RunWorker still posts the buffer again.
  if (kind < 1 || kind > 5) return;
  PortMessageInfo info{};
  info.Size = sizeof info;
  info.Record = message.Record();
  info.Worker = worker;
  info.LowPriority = kind == 5 ? 1 : 0;
  // Zeroed, so with no callback registered the message is still answered, with result 0 and no
  // data.
  PortReplyInfo reply{};
  reply.Size = sizeof reply;
  ScanObjectAnswer* slot = kind == 1 || kind == 5 ? Slot(worker, kind == 5) : nullptr;
  if (slot != nullptr) *slot = ScanObjectAnswer{};
  // A record that fails the check goes up too: the callback logs it and answers it.
  info.RecordSize = message.RecordSize();
  CallbackSlot& callback = PortClientState::Instance().Callback(kCallbackScanObject);
  // The function is loaded once into a local, so the null test and the call see the same pointer
  // even if it is cleared meanwhile.
  if (PortCallback function = callback.function.load(std::memory_order_acquire)) {
    info.Context = callback.context.load(std::memory_order_acquire);
    reinterpret_cast<ScanObjectCallback>(function)(&info, &reply);
  }
  // The object's handle is closed before the answer goes out, so the service no longer holds it
  // when the driver gets the reply.
  if (slot != nullptr && slot->Words[1] != 0) {
    if (auto close = PortClientState::Instance().ntClose.load(std::memory_order_acquire)) {
      close(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot->Words[1])));
    }
    *slot = ScanObjectAnswer{};
  }
  SendAnswer(port, message.MessageId(), reply.Result, reply.Data, reply.DataSize);
}

}  // namespace Z::QB
