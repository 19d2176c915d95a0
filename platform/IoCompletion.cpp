/*
 * Implements the completion port calls on top of the emulated handle table and
 * Emu::CompletionPort. A port is created alone or together with the association of a file object
 * and a key; packets posted here are taken off again by GetQueuedCompletionStatus. A packet
 * carries a Windows error code, so NtSetIoCompletion converts its status before posting.
 * GetOverlappedResult uses no port and reads the outcome from the OVERLAPPED itself. Lookups
 * return shared pointers, which keep an object alive for the length of a call.
 */
#include "platform/IoCompletion.h"

#include <atomic>
#include <memory>

#include "platform/CallFaults.h"
#include "platform/LastError.h"
#include "platform/Native.h"
#include "platform/Synchronization.h"
#include "platform/Threads.h"
#include "platform/emu/CompletionPort.h"

namespace Platform {
namespace {

std::shared_ptr<Emu::CompletionPort> LookupPort(HANDLE port) {
  return Emu::HandleTable::Instance().LookupAs<Emu::CompletionPort>(port, Emu::ObjectKind::CompletionPort);
}

// The objects whose requests complete asynchronously are the filter communication ports.
std::shared_ptr<Emu::OverlappedObject> LookupOverlapped(HANDLE file) {
  return Emu::HandleTable::Instance().LookupAs<Emu::OverlappedObject>(file, Emu::ObjectKind::Port);
}

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrency) {
  // A non-zero answer is the error to report, and it comes before any argument is looked at.
  if (const uint32_t error = CallFaults::Check("CreateIoCompletionPort")) {
    SetLastError(error);
    return nullptr;
  }
  // Without a file there is nothing to associate, so an existing port makes no sense here and only
  // a new one can be asked for.
  if (file == kInvalidHandleValue) {
    if (existingPort != nullptr) {
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    if (concurrency == 0) concurrency = GetActiveProcessorCount(kAllProcessorGroups);
    return Emu::HandleTable::Instance().Insert(std::make_shared<Emu::CompletionPort>(concurrency));
  }
  // Two lookups tell the errors apart: an unknown handle gives kErrorInvalidHandle, a known one of
  // the wrong kind kErrorInvalidParameter.
  if (!Emu::HandleTable::Instance().Lookup(file)) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  auto object = LookupOverlapped(file);
  if (!object) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::shared_ptr<Emu::CompletionPort> port;
  // Stays null for a new port until the association has succeeded. With an existing port the
  // concurrency argument is ignored.
  HANDLE handle = existingPort;
  if (existingPort == nullptr) {
    port = std::make_shared<Emu::CompletionPort>(concurrency != 0 ? concurrency
                                                                  : GetActiveProcessorCount(kAllProcessorGroups));
  } else {
    port = LookupPort(existingPort);
    if (!port) {
      SetLastError(kErrorInvalidHandle);
      return nullptr;
    }
  }
  if (!object->Associate(port, key)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // Inserted last, so that a refused association leaves no handle behind and the new port is not
  // published.
  if (handle == nullptr) handle = Emu::HandleTable::Instance().Insert(port);
  return handle;
}

// False has two meanings. If Dequeue failed, overlapped is null and bytes and key are untouched;
// if a packet with an error was taken, all three outputs are filled and the last error is the
// packet's.
bool GetQueuedCompletionStatus(HANDLE port, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t milliseconds) {
  if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *overlapped = nullptr;
  auto object = LookupPort(port);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Emu::CompletionPort::Packet packet;
  const uint32_t result = object->Dequeue(&packet, milliseconds);
  if (result != kErrorSuccess) {
    SetLastError(result);
    return false;
  }
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  if (packet.error == kErrorSuccess) return true;
  SetLastError(packet.error);
  return false;
}

bool PostQueuedCompletionStatus(HANDLE port, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped) {
  auto object = LookupPort(port);
  // An unknown handle and a port that refuses the packet give the same error. The packet's own
  // error is 0, so the receiver sees success.
  if (!object || !object->Post(Emu::CompletionPort::Packet{bytes, key, overlapped, 0})) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

// Reports through its return value and leaves the last error alone. information is cut to 32 bits,
// so 0x100000001 arrives as 1.
NTSTATUS NtSetIoCompletion(HANDLE port, uintptr_t key, uintptr_t value, NTSTATUS status, size_t information) {
  auto object = LookupPort(port);
  const Emu::CompletionPort::Packet packet{static_cast<uint32_t>(information), key,
                                           reinterpret_cast<OVERLAPPED*>(value), RtlNtStatusToDosError(status)};
  return object && object->Post(packet) ? kStatusSuccess : kStatusInvalidHandle;
}

bool CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  auto object = LookupOverlapped(file);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // False from the object means that no request was cancelled, which is reported apart from a bad
  // handle.
  if (!object->CancelIo(overlapped)) {
    SetLastError(kErrorNotFound);
    return false;
  }
  return true;
}

bool GetOverlappedResult(HANDLE /*file*/, OVERLAPPED* overlapped, uint32_t* bytes, bool wait) {
  if (overlapped == nullptr || bytes == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Internal holds the request's NTSTATUS and may be changed by another thread meanwhile, hence
  // the atomic access to a plain field.
  std::atomic_ref<uintptr_t> status(overlapped->Internal);
  if (static_cast<NTSTATUS>(status.load(std::memory_order_acquire)) == kStatusPending) {
    if (!wait) {
      SetLastError(kErrorIoIncomplete);
      return false;
    }
    // The wait is on the event alone, as the file handle is not used; a pending request without an
    // event therefore fails instead of blocking.
    if (overlapped->hEvent == nullptr || WaitForSingleObject(overlapped->hEvent, kInfinite) != kWaitObject0) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
  }
  *bytes = static_cast<uint32_t>(std::atomic_ref<uintptr_t>(overlapped->InternalHigh).load(std::memory_order_relaxed));
  // Read again because the first load may have seen the pending status from before the wait. bytes
  // is already set by now, also for a request that failed.
  const NTSTATUS result = static_cast<NTSTATUS>(status.load(std::memory_order_acquire));
  if (NtSuccess(result)) return true;
  SetLastError(RtlNtStatusToDosError(result));
  return false;
}

}  // namespace Platform
