#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "platform/Native.h"

// Overlapped requests and I/O completion ports in the shape of the Windows calls. Here the
// objects whose requests complete asynchronously are the filter communication ports
// (platform/FilterManager.h); a request finishes by filling its OVERLAPPED record, signalling
// the record's event and going to the completion port or thread-pool I/O object its object is
// associated with.
namespace Platform {

// The layout of the system's record. Internal holds the request's native status (pending while
// it runs) and InternalHigh the bytes transferred; the kit reads both only through
// GetOverlappedResult and the completion calls.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  union {
    struct {
      uint32_t Offset;
      uint32_t OffsetHigh;
    };
    void* Pointer;
  };
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

// With kInvalidHandleValue and no port: a new completion port; `concurrency` is kept (0 means
// the processor count) but does not limit how many waiters run. With an object handle: the
// object is associated with `existingPort` (or with a new port when that is null) under `key`,
// and that port's handle is returned. Null on failure: 6 for a handle that is not open, 87 for
// an object that cannot be associated or is associated already. CallFaults:
// "CreateIoCompletionPort".
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, uint32_t concurrency);
// Takes the oldest packet. True for a successful request or a posted packet. False with the
// request's error and the outputs set for a failed one; false with a null *overlapped and 258
// after the time-out, 735 when the port's handle is closed during the wait, 6 for a handle that
// is not an open completion port.
bool GetQueuedCompletionStatus(HANDLE port, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t milliseconds);
// Queues a packet of the caller's making; false with 6 for a handle that is not an open port.
bool PostQueuedCompletionStatus(HANDLE port, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped);
// Queues a packet as a finished request queues it: GetQueuedCompletionStatus answers the status
// (its Windows error for a failure) with the value as the record. 0, or 0xC0000008 for a handle
// that is not an open completion port.
NTSTATUS NtSetIoCompletion(HANDLE port, uintptr_t key, uintptr_t value, NTSTATUS status, size_t information);
// Cancels the object's pending request for that record, or all of them for null: each
// completes with 995. False with 1168 when there was none, 6 for a bad handle.
bool CancelIoEx(HANDLE file, OVERLAPPED* overlapped);
// The request's outcome: true with the bytes when it succeeded; false with its error when it
// failed, or with 996 when it still runs and `wait` is false. With `wait` it waits on the
// record's event, which every request here carries.
bool GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, uint32_t* bytes, bool wait);

}  // namespace Platform
