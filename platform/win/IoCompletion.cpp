/*
 * Wraps completion ports and overlapped I/O, casting between the kit's OVERLAPPED and the
 * system's. Associating a file and cancelling its I/O go to a test route when the file has one;
 * posting, dequeueing and waiting for a result use the system directly. A posted record comes back
 * from the dequeue as the same pointer, so it must stay alive until then.
 */
#include "platform/IoCompletion.h"

#include "platform/CallFaults.h"
#include "platform/FilterRoute.h"
#include "platform/win/Win32.h"

namespace Platform {

static_assert(sizeof(::OVERLAPPED) == sizeof(OVERLAPPED));

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrency) {
  // The fault check comes before the route, so a test can fail the association of routed files as
  // well.
  if (const uint32_t error = CallFaults::Check("CreateIoCompletionPort")) {
    ::SetLastError(error);
    return nullptr;
  }
  if (IFilterRoute* route = FilterRouteOf(file)) return route->Associate(file, existingPort, key, concurrency);
  return ::CreateIoCompletionPort(file, existingPort, key, concurrency);
}

bool GetQueuedCompletionStatus(HANDLE port, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t milliseconds) {
  DWORD done = 0;
  ULONG_PTR completionKey = 0;
  ::OVERLAPPED* record = nullptr;
  const bool ok = ::GetQueuedCompletionStatus(port, &done, &completionKey, &record, milliseconds);
  // The outputs are filled on failure too: false with a record means a dequeued request that
  // failed, false with a null record means nothing was dequeued, as on a timeout.
  if (bytes != nullptr) *bytes = done;
  if (key != nullptr) *key = completionKey;
  if (overlapped != nullptr) *overlapped = reinterpret_cast<OVERLAPPED*>(record);
  return ok;
}

bool PostQueuedCompletionStatus(HANDLE port, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped) {
  return Win::Ok(::PostQueuedCompletionStatus(port, bytes, key, reinterpret_cast<::OVERLAPPED*>(overlapped)));
}

// Unlike PostQueuedCompletionStatus, this lets the caller choose the packet's status, so a failed
// request can be queued too.
NTSTATUS NtSetIoCompletion(HANDLE port, uintptr_t key, uintptr_t value, NTSTATUS status, size_t information) {
  using Fn = LONG(WINAPI*)(HANDLE, ULONG_PTR, ULONG_PTR, LONG, SIZE_T);
  static const Fn fn = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetIoCompletion")))
                 : nullptr;
  }();
  if (fn == nullptr) return kStatusUnsuccessful;
  return fn(port, key, value, status, information);
}

bool CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  if (IFilterRoute* route = FilterRouteOf(file)) return route->Cancel(file, overlapped);
  return Win::Ok(::CancelIoEx(file, reinterpret_cast<::OVERLAPPED*>(overlapped)));
}

bool GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, uint32_t* bytes, bool wait) {
  DWORD done = 0;
  const bool ok = ::GetOverlappedResult(file, reinterpret_cast<::OVERLAPPED*>(overlapped), &done, wait);
  if (bytes != nullptr) *bytes = done;
  return ok;
}

}  // namespace Platform
