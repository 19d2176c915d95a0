#pragma once
// Blocks on the process heap for foundation objects that own raw memory (digest contexts and
// buffers, encoder scratch). Foundation code runs before the kit's private heaps exist, so it
// never draws from them.
#include <cstdint>

#include "platform/Heap.h"

namespace CX::Mem {

// A block of `bytes` bytes, or null when the heap cannot supply it.
inline void* ProcessAlloc(uint64_t bytes) noexcept {
  if (bytes > SIZE_MAX) return nullptr;
  return Platform::HeapAlloc(Platform::GetProcessHeap(), 0, static_cast<size_t>(bytes));
}

// Returns a block from ProcessAlloc; null is ignored.
inline void ProcessFree(void* block) noexcept { Platform::HeapFree(Platform::GetProcessHeap(), 0, block); }

}  // namespace CX::Mem
