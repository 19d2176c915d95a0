/*
 * Keeps a set of overlapped reads open on the driver's port and hands the arriving messages to
 * registered callbacks on pool threads. Start builds the slot list, the pool, the connection and
 * the buffers in that order, then posts one read per buffer. OnCompletion takes a slot index, lets
 * Handle pass the message on and posts the same buffer again, so the reads circulate until the
 * port closes. Stop closes the port and waits for running callbacks before it frees the pool and
 * slots they use.
 */
#include "hub/AsyncService.h"

#include <new>

#include "hub/PortClientState.h"
#include "platform/LastError.h"

namespace Z::QB {
namespace {

constexpr uint32_t kAsyncCommand = 8394;
constexpr uint32_t kMinimumThreads = 2;
constexpr uint32_t kLogOperation = 15;

// Kind 15, the log operation, lies inside the range 7 to 16 and is left out on purpose: it goes to
// another callback and gets no answer.
bool IsNotification(uint32_t kind) { return (kind >= 7 && kind <= 14) || kind == 16; }

}  // namespace

AsyncService& AsyncService::Instance() {
  static AsyncService* service = new AsyncService();  // its pool may outlive statics
  return *service;
}

// Each step runs only while error is still 0, so the first failure skips the rest and reaches the
// one cleanup block below.
uint32_t AsyncService::Start() {
  const uint32_t limit = PortClientState::Instance().asyncLimit.load(std::memory_order_relaxed);
  port_.handle.store(nullptr, std::memory_order_relaxed);
  port_.closing.store(0, std::memory_order_relaxed);

  uint32_t error = 0;
  slots_ = new (std::nothrow) Platform::SLIST_HEADER();
  entries_ = new (std::nothrow) SlotEntry[limit];
  if (slots_ == nullptr || entries_ == nullptr) error = kPortErrorNoMemory;
  if (error == 0) {
    // Pushed from the top down, so that pops give 0, 1, 2 and so on.
    Platform::InitializeSListHead(slots_);
    for (uint32_t i = limit; i-- != 0;) {
      entries_[i].index = i;
      Platform::InterlockedPushEntrySList(slots_, &entries_[i].link);
    }
    pool_ = Platform::CreateThreadpool(nullptr);
    if (pool_ == nullptr) error = Platform::GetLastError();
  }
  if (error == 0) {
    // The thread maximum equals the number of slot entries, so that each running callback can hold
    // an index of its own.
    Platform::SetThreadpoolThreadMaximum(pool_, limit);
    if (!Platform::SetThreadpoolThreadMinimum(pool_, kMinimumThreads)) error = Platform::GetLastError();
    Platform::InitializeThreadpoolEnvironment(&environment_);
    Platform::SetThreadpoolCallbackPool(&environment_, pool_);
    Platform::SetThreadpoolCallbackPriority(&environment_, Platform::TP_CALLBACK_PRIORITY_NORMAL);
  }
  if (error == 0) {
    Platform::HANDLE handle = nullptr;
    const Platform::HRESULT connected =
        Platform::FilterConnectCommunicationPort(u"\\SXAsyncronPort", 0, nullptr, 0, nullptr, &handle);
    if (connected != 0) {
      error = TranslateResult(connected);
    } else {
      // The handle must be stored before the first Post, which reads it from the port record and
      // gives up when it is null.
      port_.handle.store(handle, std::memory_order_release);
      io_ = Platform::CreateThreadpoolIo(handle, OnCompletion, &port_, &environment_);
      if (io_ == nullptr) error = Platform::GetLastError();
    }
  }
  // Half as many buffers again as threads: a limit of 8 gives 12, so reads stay pending while all
  // threads are busy.
  if (error == 0 && !port_.AllocateBuffers(limit + limit / 2)) error = kPortErrorNoMemory;
  for (uint32_t i = 0; error == 0 && i < port_.count; ++i) error = Post(*port_.buffers[i]);
  if (error != 0) {
    // Reads posted before the failure may still complete, so the port is drained before the pool
    // and the slots go.
    ClosePort();
    if (pool_ != nullptr) Platform::CloseThreadpool(pool_);
    pool_ = nullptr;
    FreeSlots();
    return error;
  }
  SendServiceOption(kAsyncCommand, 1);
  return 0;
}

void AsyncService::Stop() {
  SendServiceOption(kAsyncCommand, 0);
  ClosePort();
  PortClientState& shared = PortClientState::Instance();
  // ClosePort has waited for the completions, so no callback is running when its function and
  // context are cleared.
  shared.ClearCallback(kCallbackNotification);
  shared.ClearCallback(kCallbackLogOperation);
  Platform::CloseThreadpool(pool_);
  pool_ = nullptr;
  Platform::DestroyThreadpoolEnvironment(&environment_);
  FreeSlots();
}

// Closing the port completes every pending read; their callbacks run before the buffers go.
void AsyncService::ClosePort() {
  port_.Close();
  if (io_ != nullptr) {
    Platform::WaitForThreadpoolIoCallbacks(io_, false);
    Platform::CloseThreadpoolIo(io_);
    io_ = nullptr;
  }
  port_.FreeBuffers();
}

void AsyncService::FreeSlots() {
  delete slots_;
  slots_ = nullptr;
  delete[] entries_;
  entries_ = nullptr;
}

uint32_t AsyncService::Post(PortBuffer& buffer) {
  const Platform::HANDLE handle = port_.handle.load(std::memory_order_acquire);
  if (handle == nullptr) return kPortErrorNotReady;
  // The pool must be told before each request, and told again through CancelThreadpoolIo when the
  // request fails at once, because no completion will follow then.
  Platform::StartThreadpoolIo(io_);
  // Set before the read is issued: the completion may run on another thread before
  // FilterGetMessage returns, and a later store would overwrite its 0.
  buffer.pending.store(1, std::memory_order_release);
  const uint32_t error = TranslateResult(Platform::FilterGetMessage(
      handle, reinterpret_cast<Platform::FILTER_MESSAGE_HEADER*>(buffer.area), kMessageAreaSize, &buffer.overlapped));
  if (error == kPortErrorIoPending) return 0;
  buffer.pending.store(0, std::memory_order_release);
  Platform::CancelThreadpoolIo(io_);
  return error;
}

void AsyncService::OnCompletion(Platform::PTP_CALLBACK_INSTANCE, void* context, void* overlapped,
                                uint32_t ioResult, uintptr_t bytes, Platform::PTP_IO) {
  AsyncService& self = Instance();
  auto* port = static_cast<PortRecord*>(context);
  auto& buffer = *static_cast<PortBuffer*>(overlapped);
  if (ioResult != 0) {
    buffer.pending.store(0, std::memory_order_release);
    // A failed read is posted again unless the port is closing or the handle is invalid, where a
    // retry could only fail again.
    if (port->Open() && ioResult != kPortErrorInvalidHandle) self.Post(buffer);
    return;
  }
  if (!port->Open()) return;
  Platform::SLIST_ENTRY* entry = Platform::InterlockedPopEntrySList(self.slots_);
  // The cast holds because link is the first member of SlotEntry. An empty list falls back to
  // index 0, and nothing is pushed back afterwards.
  const uint32_t slot = entry != nullptr ? reinterpret_cast<SlotEntry*>(entry)->index : 0;
  self.Handle(buffer, static_cast<uint32_t>(bytes), slot);
  if (entry != nullptr) Platform::InterlockedPushEntrySList(self.slots_, entry);
  // Only now may the buffer take the next message, since Handle and its callback have finished
  // with this one.
  self.Post(buffer);
}

void AsyncService::Handle(PortBuffer& buffer, uint32_t transferred, uint32_t slot) {
  const ArrivedMessage message(buffer, transferred);
  if (!message.HasKind()) return;
  const uint32_t kind = message.Kind();
  const bool notification = IsNotification(kind);
  if (!notification && kind != kLogOperation) return;
  PortMessageInfo info{};
  info.Record = message.Record();
  // A record that fails the check goes up too: the callback logs it.
  info.RecordSize = message.RecordSize();
  CallbackSlot& callback =
      PortClientState::Instance().Callback(notification ? kCallbackNotification : kCallbackLogOperation);
  if (PortCallback function = callback.function.load(std::memory_order_acquire)) {
    reinterpret_cast<NotificationCallback>(function)(&info, slot, callback.context.load(std::memory_order_acquire));
  }
  // The answer follows the callback and is sent even when none is registered; a port closed in the
  // meantime gets none.
  if (notification && port_.Open()) SendAnswer(port_, message.MessageId(), 0, nullptr, 0);
}

}  // namespace Z::QB
