#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Heap.h"

namespace Platform::Emu {

// A private heap: malloc-backed blocks, each behind a small header that links it into a list
// the heap can walk. The lists are split by thread: every thread that uses the heap works on a
// cache of its own (its own lock, its own list of blocks, freed blocks kept by size for reuse),
// so threads sharing a heap rarely meet on a lock and a block freed and made again costs no
// malloc. HeapLock takes every cache's lock; a walk visits the caches in turn.
class PrivateHeap {
 public:
  // maximum 0 means growable.
  explicit PrivateHeap(size_t maximum);
  // Frees what is left.
  ~PrivateHeap();
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // The heap behind a handle, or null when the handle does not carry a heap's signature.
  static PrivateHeap* FromHandle(HANDLE handle) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value < kLowestHeapAddress || value == UINTPTR_MAX) return nullptr;
    if (value % alignof(PrivateHeap) != 0) return nullptr;
    auto* heap = static_cast<PrivateHeap*>(handle);
    return heap->signature_ == kHeapSignature ? heap : nullptr;
  }
  HANDLE Handle() { return this; }

  // Each sets the last error and answers null / false / (size_t)-1 on failure.
  void* Allocate(size_t bytes, bool zero);
  void* Reallocate(void* block, size_t bytes, bool zero);
  bool Free(void* block);
  size_t Size(const void* block) const;
  bool Lock();
  bool Unlock();
  bool Walk(PROCESS_HEAP_ENTRY* entry);
  // True while the calling thread holds the heap through Lock.
  bool HeldByThisThread() const {
    // Only the holder ever stores its own id, so a relaxed read is exact for the caller; the
    // usual answer needs no thread id at all.
    const std::thread::id owner = lockOwner_.load(std::memory_order_relaxed);
    return owner != std::thread::id() && owner == std::this_thread::get_id();
  }

  // Blocks and requested bytes now live, counted over the lists.
  size_t BlockCount() const;
  size_t BytesInUse() const;

  struct Cache;

  // Header before every block; a multiple of 16 so that blocks keep malloc's alignment.
  struct alignas(16) Block {
    uint32_t signature;  // live, or kept in a cache for reuse
    uint32_t sizeClass;  // what the block can hold (kLargeClass: exactly what malloc gave)
    Cache* owner;        // the cache whose list and lock the block belongs to
    Block* prev;
    Block* next;
    union {
      uint64_t size;    // live: the requested size
      Block* nextFree;  // kept: the next block of its class
    };
    uint64_t serial;  // cache index in the high bits, order of creation below
  };
  static_assert(sizeof(Block) == 48, "the block header keeps 16-byte alignment");

 private:
  static constexpr uint64_t kHeapSignature = 0x50414548'5654525AULL;
  // Handles below the first page are small handle-table values, never a heap.
  static constexpr uintptr_t kLowestHeapAddress = 0x10000;
  // Threads beyond this many share caches; a thread that ends leaves its cache to the next.
  static constexpr uint32_t kMaxCaches = 64;

  // The cache of the calling thread, found in a small per-thread table; made on first use.
  Cache* ThisThreadsCache();
  // Allocate's general road: the thread's first block, a new block, a large or limited heap.
  void* AllocateAnew(size_t bytes, bool zero);
  Cache* AttachCache();
  // The header of a live block of this heap, or null with 87.
  Block* HeaderOf(const void* block) const;
  // A block for `bytes` from the cache or from malloc, linked into the cache's list; the
  // cache is held. Null without memory.
  Block* Take(Cache& cache, size_t bytes, bool zero);
  // Unlinks a block from its held cache; true when the cache keeps its memory for reuse.
  bool Give(Cache& cache, Block* block);
  bool Keep(Cache& cache, Block* block);
  // Free's general road: a held heap or cache, a large or limited heap, a full cache.
  bool FreeAnew(Block* header);
  // For a heap with a maximum: reserves `wanted` more bytes, `freed` fewer; false when the
  // live bytes would go past the maximum.
  bool Reserve(size_t freed, size_t wanted);
  void Unreserve(size_t bytes);
  // The cache holding walk serial `serial`, or null.
  Cache* CacheAt(uint64_t index) const;

  uint64_t signature_;
  size_t maximum_;
  // Tells heaps apart that come one after another at the same address.
  uint64_t id_;
  std::atomic<size_t> reserved_{0};  // live bytes, kept only when there is a maximum
  // Lock() holdings: the holder and its depth, which only the holder touches.
  std::atomic<std::thread::id> lockOwner_{};
  uint32_t lockDepth_ = 0;
  // Guards the making and handing out of caches; Lock holds it too, so that no cache appears
  // while the heap is held.
  std::mutex cachesMutex_;
  std::atomic<uint32_t> cacheCount_{0};
  std::atomic<Cache*> caches_[kMaxCaches] = {};
  uint32_t nextShared_ = 0;
};

}  // namespace Platform::Emu
