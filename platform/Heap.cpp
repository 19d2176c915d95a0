#include "platform/Heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/HeapFaults.h"
#include "platform/LastError.h"
#include "platform/emu/Immortal.h"
#include "platform/emu/PrivateHeap.h"

namespace Platform {
namespace {

using Emu::PrivateHeap;

constexpr uint32_t kCreateOptions = kHeapNoSerialize;
constexpr uint32_t kBlockFlags = kHeapNoSerialize | kHeapZeroMemory;
constexpr size_t kMaxProcessBlock = size_t{1} << 40;  // as for private heaps

// The process heap's handle: the address of a marker, never a private heap.
alignas(16) const uint64_t kProcessHeapMarker = 0;
HANDLE ProcessHeap() { return const_cast<uint64_t*>(&kProcessHeapMarker); }

// The open private heaps, consulted only when heaps are made and destroyed.
struct HeapRegistry {
  std::mutex mutex;
  std::unordered_set<PrivateHeap*> heaps;
};

HeapRegistry& Registry() {
  // Outlives every static destructor.
  static HeapRegistry* registry = Emu::Immortal(new HeapRegistry());
  return *registry;
}

// The private heap behind a handle, or null with 6.
PrivateHeap* Private(HANDLE heap) {
  PrivateHeap* found = PrivateHeap::FromHandle(heap);
  if (found == nullptr) SetLastError(kErrorInvalidHandle);
  return found;
}

// False with 87 for flags the heap calls do not know.
bool FlagsKnown(uint32_t flags) {
  if ((flags & ~kBlockFlags) == 0) return true;
  SetLastError(kErrorInvalidParameter);
  return false;
}

// True (with 8 set) when a test hook or the size rules out the request.
bool Refused(HANDLE heap, size_t bytes) {
  if (!HeapFaults::AllocationFails(heap, bytes)) return false;
  SetLastError(kErrorNotEnoughMemory);
  return true;
}

void* ProcessAlloc(uint32_t flags, size_t bytes) {
  void* block = nullptr;
  if (bytes <= kMaxProcessBlock) {
    block = (flags & kHeapZeroMemory) ? std::calloc(1, bytes) : std::malloc(bytes);
  }
  if (block == nullptr) SetLastError(kErrorNotEnoughMemory);
  return block;
}

// realloc semantics; what the block grows by is cleared from its old usable size on, since
// malloc keeps no requested size.
void* ProcessReAlloc(uint32_t flags, void* block, size_t bytes) {
  const size_t oldUsable = malloc_usable_size(block);
  void* fresh = bytes <= kMaxProcessBlock ? std::realloc(block, bytes == 0 ? 1 : bytes) : nullptr;
  if (fresh == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  if ((flags & kHeapZeroMemory) && bytes > oldUsable) {
    std::memset(static_cast<uint8_t*>(fresh) + oldUsable, 0, bytes - oldUsable);
  }
  return fresh;
}

// The general roads of the block calls: every check in its order.
[[gnu::noinline]] void* HeapAllocChecked(HANDLE heap, uint32_t flags, size_t bytes);
[[gnu::noinline]] bool HeapFreeChecked(HANDLE heap, uint32_t flags, void* block);

}  // namespace

HANDLE GetProcessHeap() { return ProcessHeap(); }

HANDLE HeapCreate(uint32_t options, size_t initialSize, size_t maximumSize) {
  if ((options & ~kCreateOptions) != 0 || (maximumSize != 0 && initialSize > maximumSize)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  if (HeapFaults::CreateFails()) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  auto* heap = new (std::nothrow) PrivateHeap(maximumSize);
  if (heap == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  HeapRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.heaps.insert(heap);
  return heap->Handle();
}

bool HeapDestroy(HANDLE heap) {
  if (heap == ProcessHeap()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  HeapRegistry& registry = Registry();
  PrivateHeap* doomed = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.heaps.find(static_cast<PrivateHeap*>(heap));
    if (it == registry.heaps.end()) {
      SetLastError(kErrorInvalidHandle);
      return false;
    }
    if ((*it)->HeldByThisThread()) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    doomed = *it;
    registry.heaps.erase(it);
  }
  delete doomed;
  return true;
}

// The usual call, on a private heap with no hook armed, goes straight to the heap; the rest
// goes the general road below.
void* HeapAlloc(HANDLE heap, uint32_t flags, size_t bytes) {
  PrivateHeap* found = PrivateHeap::FromHandle(heap);
  if (found != nullptr && (flags & ~kBlockFlags) == 0 && !HeapFaults::Armed()) [[likely]] {
    return found->Allocate(bytes, (flags & kHeapZeroMemory) != 0);
  }
  return HeapAllocChecked(heap, flags, bytes);
}

namespace {
void* HeapAllocChecked(HANDLE heap, uint32_t flags, size_t bytes) {
  if (!FlagsKnown(flags)) return nullptr;
  const bool zero = (flags & kHeapZeroMemory) != 0;
  if (heap == ProcessHeap()) return Refused(heap, bytes) ? nullptr : ProcessAlloc(flags, bytes);
  PrivateHeap* found = Private(heap);
  if (found == nullptr || Refused(heap, bytes)) return nullptr;
  return found->Allocate(bytes, zero);
}
}  // namespace

void* HeapReAlloc(HANDLE heap, uint32_t flags, void* block, size_t bytes) {
  if (!FlagsKnown(flags)) return nullptr;
  if (block == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  const bool zero = (flags & kHeapZeroMemory) != 0;
  if (heap == ProcessHeap()) {
    return Refused(heap, bytes) ? nullptr : ProcessReAlloc(flags, block, bytes);
  }
  PrivateHeap* found = Private(heap);
  if (found == nullptr || Refused(heap, bytes)) return nullptr;
  return found->Reallocate(block, bytes, zero);
}

bool HeapFree(HANDLE heap, uint32_t flags, void* block) {
  PrivateHeap* found = PrivateHeap::FromHandle(heap);
  if (found != nullptr && block != nullptr && (flags & ~kBlockFlags) == 0) [[likely]] return found->Free(block);
  return HeapFreeChecked(heap, flags, block);
}

namespace {
bool HeapFreeChecked(HANDLE heap, uint32_t flags, void* block) {
  if (!FlagsKnown(flags)) return false;
  if (block == nullptr) return true;
  if (heap == ProcessHeap()) {
    std::free(block);
    return true;
  }
  PrivateHeap* found = Private(heap);
  return found != nullptr && found->Free(block);
}
}  // namespace

size_t HeapSize(HANDLE heap, uint32_t flags, const void* block) {
  constexpr size_t kFailed = static_cast<size_t>(-1);
  if (!FlagsKnown(flags)) return kFailed;
  if (block == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return kFailed;
  }
  if (heap == ProcessHeap()) return malloc_usable_size(const_cast<void*>(block));
  PrivateHeap* found = Private(heap);
  return found == nullptr ? kFailed : found->Size(block);
}

// malloc serialises itself and keeps no list to hold still, so these hold nothing there.
bool HeapLock(HANDLE heap) {
  if (heap == ProcessHeap()) return true;
  PrivateHeap* found = Private(heap);
  return found != nullptr && found->Lock();
}

bool HeapUnlock(HANDLE heap) {
  if (heap == ProcessHeap()) return true;
  PrivateHeap* found = Private(heap);
  return found != nullptr && found->Unlock();
}

bool HeapWalk(HANDLE heap, PROCESS_HEAP_ENTRY* entry) {
  if (heap == ProcessHeap()) {
    SetLastError(kErrorCallNotImplemented);
    return false;
  }
  PrivateHeap* found = Private(heap);
  return found != nullptr && found->Walk(entry);
}

}  // namespace Platform
