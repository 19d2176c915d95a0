#pragma once
// The rule provider's cache of per-process policy blocks, keyed by their content key, so that
// processes with the same operation rules share one block. Only the provider's own code and its
// block writer use it; it is no component interface (no id, no reference count).
//
// A walk that built a block Inserts it (the cache then holds it twice: once for itself, once for
// the walk); one that finds its key Acquires the cached block; each walk Releases its hold when
// it has sent the block. A block that only the cache holds goes after ten minutes unused.
#include <cstdint>

namespace Z::QB {

class IConditionsBufferManager {
 public:
  virtual ~IConditionsBufferManager() = default;

  // Block memory in the provider's Nano environment; null when there is none. Any thread.
  virtual void* Alloc(uint64_t size) = 0;
  virtual void Free(void* buffer) = 0;
  // The cached block of `key`, with one more hold on it: 0; 3 (null, 0) when none is cached.
  virtual uint32_t Acquire(uint32_t key, void** buffer, uint64_t* size) = 0;
  // Caches the caller's block under `key`, held by the cache and the caller; the outputs are
  // left as they are. When a block of that key is cached already, it is handed out instead (one
  // more hold) and the caller's block stays the caller's to free. 0; 22 without memory for the
  // entry (nothing is cached, the block stays the caller's).
  virtual uint32_t Insert(uint32_t key, void* buffer, uint64_t size, void** cached, uint64_t* cachedSize) = 0;
  // Gives up one hold; the block is freed when none is left. 0; 3 when the key is not cached.
  virtual uint32_t Release(uint32_t key) = 0;
};

}  // namespace Z::QB
