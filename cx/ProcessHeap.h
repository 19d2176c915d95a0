#pragma once
// Blocks of the process heap, where the foundation's pools and chunk buffers live (not the
// kit's private heaps, so that they work before the heaps exist and after they are gone).
#include <cstdint>

#include "platform/Heap.h"

namespace CX::ProcessHeap {

// A new block of `bytes` bytes, uninitialised; null when there is no memory.
inline void* Alloc(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return Platform::HeapAlloc(Platform::GetProcessHeap(), 0, static_cast<size_t>(bytes));
}

// The block grown or shrunk to `bytes`, contents kept; null (the old block untouched) on failure.
inline void* ReAlloc(void* block, uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return Platform::HeapReAlloc(Platform::GetProcessHeap(), 0, block, static_cast<size_t>(bytes));
}

// Returns a block; null is allowed.
inline void Free(void* block) { Platform::HeapFree(Platform::GetProcessHeap(), 0, block); }

}  // namespace CX::ProcessHeap
