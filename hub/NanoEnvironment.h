#pragma once
// The Nano runtime's allocator context. Every component that compiles or runs expressions, or
// builds rule data in bulk, makes its own environment and allocates from it: all Nano memory
// comes from the kit's NANO heap (index 3), apart from every other heap. An environment with
// statistics counts what it hands out; it also carries the case routines the expression
// machine folds wide characters with.
//
//   Nano::Environment* env = Nano::Environment::Create();
//   void* block = Nano::Alloc(env, 40);
//   block = Nano::Realloc(env, block, 80);
//   Nano::Free(env, block);
//   Nano::Environment::Destroy(env);
//
// Failures are null, never logged; callers turn them into 22. Blocks go back to the
// environment they came from. Every operation may be called from several threads at once.
//
// This header and the other Nano headers depend only on platform/ and the private heaps, so
// the expression language can use them without the rest of the operation hub.
#include <atomic>
#include <cstdint>

#include "platform/Native.h"

namespace Z::Nano {

// A copy of an environment's counters, each read atomically.
struct Statistics {
  uint64_t peakBlocks;
  uint64_t peakBytes;
  uint64_t liveBlocks;
  uint64_t liveBytes;
  uint64_t smallest;  // smallest block size seen
  uint64_t largest;  // largest block size seen
  uint64_t allocations;  // reallocations included
  uint64_t bytesAllocated;
};

class Environment {
 public:
  // Bit 0: keep statistics, which gives every block an 8-byte size header.
  enum : uint32_t { kStatistics = 1 };

  // A new environment on the NANO heap, with statistics unless told otherwise, and the three
  // ntdll.dll case routines resolved by name (each null when it cannot be). Null when the heap
  // refuses.
  static Environment* Create(uint32_t flags = kStatistics);
  // Frees an environment (its blocks must have gone back first). Null does nothing.
  static void Destroy(Environment* environment);

  uint32_t Flags() const { return flags_; }
  bool KeepsStatistics() const { return (flags_ & kStatistics) != 0; }
  Statistics Snapshot() const;

  // The resolved routines, null when ntdll.dll or the routine is missing.
  Platform::RtlUpperCharFn UpperCharRoutine() const { return upperChar_; }
  Platform::RtlUpcaseUnicodeCharFn UpcaseRoutine() const { return upcase_; }
  Platform::RtlDowncaseUnicodeCharFn DowncaseRoutine() const { return downcase_; }

  // Wide case folding as the expression machine does it: through the ntdll routine, or the
  // system's CharUpperW / CharLowerW when the routine is missing.
  char16_t Upcase(char16_t c) const;
  char16_t Downcase(char16_t c) const;

 private:
  friend void* Alloc(Environment*, uint64_t);
  friend void Free(Environment*, void*);
  friend void* Realloc(Environment*, void*, uint64_t);

  explicit Environment(uint32_t flags);
  void Counted(uint64_t size);
  void Uncounted(uint64_t size);
  void Resized(uint64_t oldSize, uint64_t newSize);

  uint32_t flags_;
  std::atomic<uint64_t> peakBlocks_{0};
  std::atomic<uint64_t> peakBytes_{0};
  std::atomic<uint64_t> liveBlocks_{0};
  std::atomic<uint64_t> liveBytes_{0};
  std::atomic<uint64_t> smallest_{0};
  std::atomic<uint64_t> largest_{0};
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> bytesAllocated_{0};
  Platform::RtlUpperCharFn upperChar_ = nullptr;
  Platform::RtlUpcaseUnicodeCharFn upcase_ = nullptr;
  Platform::RtlDowncaseUnicodeCharFn downcase_ = nullptr;
};

// A block of `size` bytes, 8-byte aligned, not cleared; null when the heap refuses. A null
// environment allocates without statistics.
void* Alloc(Environment* environment, uint64_t size);
// Returns a block; null does nothing, and the environment itself is freed as Destroy does.
void Free(Environment* environment, void* block);
// Resizes a block, keeping its bytes (a null block is a new allocation). Null when the heap
// refuses, the old block then intact.
void* Realloc(Environment* environment, void* block, uint64_t size);

}  // namespace Z::Nano
