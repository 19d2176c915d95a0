#pragma once
// TEMPORARY STAND-IN, to be removed: the operation hub's Nano runtime is being built on its own
// branch. This file declares only what the expression compiler uses, under the runtime's names
// (Environment::Create and Destroy, Snapshot, Alloc, Free, Realloc); it is replaced whole by
// the real runtime when that branch is merged.
#include <atomic>
#include <cstdint>

namespace Z::Nano {

struct Statistics {
  uint64_t peakBlocks;
  uint64_t peakBytes;
  uint64_t liveBlocks;
  uint64_t liveBytes;
  uint64_t smallest;
  uint64_t largest;
  uint64_t allocations;
  uint64_t bytesAllocated;
};

class Environment {
 public:
  enum : uint32_t { kStatistics = 1 };

  static Environment* Create(uint32_t flags = kStatistics);
  static void Destroy(Environment* environment);
  Statistics Snapshot() const;

 private:
  friend void* Alloc(Environment*, uint64_t);
  friend void Free(Environment*, void*);
  friend void* Realloc(Environment*, void*, uint64_t);

  std::atomic<uint64_t> liveBlocks_{0};
  std::atomic<uint64_t> liveBytes_{0};
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> bytesAllocated_{0};
};

void* Alloc(Environment* environment, uint64_t size);
void Free(Environment* environment, void* block);
void* Realloc(Environment* environment, void* block, uint64_t size);

}  // namespace Z::Nano
