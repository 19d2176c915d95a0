#include "platform/Heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/HeapFaults.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

constexpr uint32_t kCreateOptions = kHeapNoSerialize;
constexpr uint32_t kBlockFlags = kHeapNoSerialize | kHeapZeroMemory;

static_assert(sizeof(::PROCESS_HEAP_ENTRY) == sizeof(PROCESS_HEAP_ENTRY));
static_assert(offsetof(::PROCESS_HEAP_ENTRY, wFlags) == offsetof(PROCESS_HEAP_ENTRY, flags));

// The process heap stays the C runtime's allocator, as on Linux: blocks the kit takes from it
// are given back with free() by their receivers. Its handle is a marker, never a system heap.
alignas(16) const uint64_t kProcessHeapMarker = 0;
HANDLE ProcessHeap() { return const_cast<uint64_t*>(&kProcessHeapMarker); }

bool FlagsKnown(uint32_t flags) {
  if ((flags & ~kBlockFlags) == 0) return true;
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// True (with 8 set) when a test hook fails this allocation.
bool Refused(HANDLE heap, size_t bytes) {
  if (!HeapFaults::AllocationFails(heap, bytes)) return false;
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

// The heap's own lock serialises its callers, whatever the flags say, as the emulated heaps do.
DWORD SystemFlags(uint32_t flags) { return (flags & kHeapZeroMemory) ? HEAP_ZERO_MEMORY : 0; }

void* ProcessAlloc(uint32_t flags, size_t bytes) {
  const size_t size = bytes == 0 ? 1 : bytes;
  void* block = (flags & kHeapZeroMemory) ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void* ProcessReAlloc(uint32_t flags, void* block, size_t bytes) {
  const size_t oldUsable = _msize(block);
  void* fresh = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (fresh == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if ((flags & kHeapZeroMemory) && bytes > oldUsable) {
    std::memset(static_cast<uint8_t*>(fresh) + oldUsable, 0, bytes - oldUsable);
  }
  return fresh;
}

// Who holds each heap's lock, and how often. The system's unlock trusts its caller: one by a
// thread that does not hold the lock would take a count off the holder's and may let others in.
struct LockHolder {
  DWORD thread = 0;
  uint32_t depth = 0;
};
std::mutex gHoldersMutex;
std::unordered_map<HANDLE, LockHolder>& Holders() {
  static auto* holders = new std::unordered_map<HANDLE, LockHolder>();  // heaps may outlive statics
  return *holders;
}

}  // namespace

HANDLE GetProcessHeap() { return ProcessHeap(); }

HANDLE HeapCreate(uint32_t options, size_t initialSize, size_t maximumSize) {
  if ((options & ~kCreateOptions) != 0 || (maximumSize != 0 && initialSize > maximumSize)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (HeapFaults::CreateFails()) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE heap = ::HeapCreate(0, initialSize, maximumSize);
  if (heap == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return heap;
}

bool HeapDestroy(HANDLE heap) {
  if (heap == ProcessHeap() || heap == ::GetProcessHeap()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> lock(gHoldersMutex);
  const auto it = Holders().find(heap);
  if (it != Holders().end() && it->second.thread == ::GetCurrentThreadId()) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!::HeapDestroy(heap)) return false;
  if (it != Holders().end()) Holders().erase(it);
  return true;
}

void* HeapAlloc(HANDLE heap, uint32_t flags, size_t bytes) {
  if (!FlagsKnown(flags) || Refused(heap, bytes)) return nullptr;
  if (heap == ProcessHeap()) return ProcessAlloc(flags, bytes);
  void* block = ::HeapAlloc(heap, SystemFlags(flags), bytes);
  if (block == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void* HeapReAlloc(HANDLE heap, uint32_t flags, void* block, size_t bytes) {
  if (!FlagsKnown(flags)) return nullptr;
  if (block == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (Refused(heap, bytes)) return nullptr;
  if (heap == ProcessHeap()) return ProcessReAlloc(flags, block, bytes);
  void* fresh = ::HeapReAlloc(heap, SystemFlags(flags), block, bytes);
  if (fresh == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return fresh;
}

bool HeapFree(HANDLE heap, uint32_t flags, void* block) {
  if (!FlagsKnown(flags)) return false;
  if (block == nullptr) return true;
  if (heap == ProcessHeap()) {
    std::free(block);
    return true;
  }
  return Win::Ok(::HeapFree(heap, 0, block));
}

size_t HeapSize(HANDLE heap, uint32_t flags, const void* block) {
  constexpr size_t kFailed = static_cast<size_t>(-1);
  if (!FlagsKnown(flags)) return kFailed;
  if (block == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  if (heap == ProcessHeap()) return _msize(const_cast<void*>(block));
  return ::HeapSize(heap, 0, block);
}

// The C runtime's heap serialises itself and has no list to hold still.
bool HeapLock(HANDLE heap) {
  if (heap == ProcessHeap()) return true;
  if (!::HeapLock(heap)) return false;
  std::lock_guard<std::mutex> lock(gHoldersMutex);
  LockHolder& holder = Holders()[heap];
  holder.thread = ::GetCurrentThreadId();
  ++holder.depth;
  return true;
}

bool HeapUnlock(HANDLE heap) {
  if (heap == ProcessHeap()) return true;
  {
    std::lock_guard<std::mutex> lock(gHoldersMutex);
    const auto it = Holders().find(heap);
    if (it == Holders().end() || it->second.thread != ::GetCurrentThreadId()) {
      ::SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--it->second.depth == 0) Holders().erase(it);
  }
  return Win::Ok(::HeapUnlock(heap));
}

// The system's walk also shows regions and free ranges; the kit's shows only blocks in use.
bool HeapWalk(HANDLE heap, PROCESS_HEAP_ENTRY* entry) {
  if (heap == ProcessHeap()) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  auto* native = reinterpret_cast<::PROCESS_HEAP_ENTRY*>(entry);
  while (::HeapWalk(heap, native)) {
    if (native->wFlags & PROCESS_HEAP_ENTRY_BUSY) return true;
  }
  return false;
}

}  // namespace Platform
