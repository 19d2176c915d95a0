#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Handle.h"

// Heaps as the Windows heap calls hand them out. Private heaps keep every block in a list of
// their own, so they can be walked, sized exactly and destroyed with what is left on them; the
// process heap is the C runtime's malloc, realloc and free. Blocks are aligned to 16 bytes.
namespace Platform {

// Options of HeapCreate and flags of the block calls.
enum : uint32_t {
  // Accepted; the heap serialises its callers anyway, which costs one uncontended lock.
  kHeapNoSerialize = 0x00000001,
  kHeapZeroMemory = 0x00000008,
};

// Flag of a walk entry that is a block in use.
enum : uint16_t { kProcessHeapEntryBusy = 0x0004 };

// One step of HeapWalk. Start a walk with data null; pass the same record back for the next
// step. The walk fields let a step find its place again when the heap changed in between.
struct PROCESS_HEAP_ENTRY {
  void* data;
  uint32_t size;  // the block's requested size (at most 2^32 - 1 is shown)
  uint8_t overhead;
  uint8_t regionIndex;
  uint16_t flags;
  uint64_t walkSerial;
  uint64_t walkGeneration;
  uint64_t reserved;
};
static_assert(sizeof(PROCESS_HEAP_ENTRY) == 40, "the walk record has the 64-bit Windows size");

// A private heap; maximumSize 0 makes it growable, otherwise the requested sizes of its live
// blocks may not add up to more. Null with error 8 when it cannot be made (or a test said so),
// 87 for unknown options or an initial size above a non-zero maximum.
HANDLE HeapCreate(uint32_t options, size_t initialSize, size_t maximumSize);
// Frees every block still on the heap. False with 6 for a heap that is not open, 87 for the
// process heap or a heap this thread holds with HeapLock.
bool HeapDestroy(HANDLE heap);
// The process heap: the C runtime's allocator, so its blocks may be freed with free().
HANDLE GetProcessHeap();

// Null with 8 when there is no memory (or a test said so), 87 for unknown flags, 6 for a handle
// that is no heap.
void* HeapAlloc(HANDLE heap, uint32_t flags, size_t bytes);
// Keeps the contents up to the smaller size; the block may move. kHeapZeroMemory clears what a
// block grows by. On failure the old block stays as it was.
void* HeapReAlloc(HANDLE heap, uint32_t flags, void* block, size_t bytes);
// True for a null block. False with 87 for a block that is not on this heap.
bool HeapFree(HANDLE heap, uint32_t flags, void* block);
// The size asked for when the block was made or last reallocated; on the process heap the
// usable size malloc reports. (size_t)-1 with 87 for a block that is not on this heap.
size_t HeapSize(HANDLE heap, uint32_t flags, const void* block);

// Hold the heap's lock (recursively) so that other threads' calls on it wait, as around a walk.
// HeapUnlock fails with 288 when this thread does not hold it.
bool HeapLock(HANDLE heap);
bool HeapUnlock(HANDLE heap);
// The next busy block after the entry's; false with 259 after the last one. The process heap
// cannot be walked (120). A walk without HeapLock sees each block that stays live throughout.
bool HeapWalk(HANDLE heap, PROCESS_HEAP_ENTRY* entry);

}  // namespace Platform
