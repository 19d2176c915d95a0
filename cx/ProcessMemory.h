#pragma once
// Blocks on the process heap for foundation objects that own raw memory (digest contexts and
// buffers, encoder scratch). Foundation code runs before the kit's private heaps exist, so it
// never draws from them.
#include <cstdint>
#include <cstdlib>

namespace CX::Mem {

// A block of `bytes` bytes, or null when the heap cannot supply it.
inline void* ProcessAlloc(uint64_t bytes) noexcept {
  if (bytes > SIZE_MAX) return nullptr;
  return std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
}

// Returns a block from ProcessAlloc; null is ignored.
inline void ProcessFree(void* block) noexcept { std::free(block); }

}  // namespace CX::Mem
