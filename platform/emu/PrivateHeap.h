#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Heap.h"

namespace Platform::Emu {

// A private heap: malloc-backed blocks, each behind a small header that links it into the
// heap's own list. Only this heap's lock is taken on its allocation path; memory itself comes
// from malloc outside the lock.
class PrivateHeap {
 public:
  // maximum 0 means growable.
  explicit PrivateHeap(size_t maximum);
  // Frees what is left.
  ~PrivateHeap();
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // The heap behind a handle, or null when the handle does not carry a heap's signature.
  static PrivateHeap* FromHandle(HANDLE handle);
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
  bool HeldByThisThread() const;

  // Blocks and requested bytes now live.
  size_t BlockCount() const;
  size_t BytesInUse() const;

  // Header before every block; a multiple of 16 so that blocks keep malloc's alignment.
  struct alignas(16) Block {
    uint64_t signature;
    PrivateHeap* owner;
    Block* prev;
    Block* next;
    uint64_t size;
    uint64_t serial;  // order of creation; a reallocated block keeps its place
  };
  static_assert(sizeof(Block) == 48, "the block header keeps 16-byte alignment");

 private:
  // The header of a block of this heap, or null with 87.
  Block* HeaderOf(const void* block) const;
  void Link(Block* block);
  void Unlink(Block* block);
  void Replace(Block* old, Block* fresh);
  bool Fits(size_t freed, size_t wanted) const;
  // Notes that a block left its address (freed or moved).
  void NoteRemoval(const Block* block);
  // True when the block a walk stood on is known to be at its address still.
  bool StillThere(const PROCESS_HEAP_ENTRY& entry) const;

  static constexpr size_t kRemovalHistory = 64;

  uint64_t signature_;
  size_t maximum_;
  mutable std::recursive_mutex mutex_;
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  uint64_t nextSerial_ = 1;
  // Blocks that left their address, counted, and the serials of the latest of them, so that
  // a walk step after a few changes elsewhere need not search the list.
  uint64_t removals_ = 0;
  uint64_t removedSerials_[kRemovalHistory] = {};
  size_t blocks_ = 0;
  size_t bytes_ = 0;
  // Lock() holdings, kept apart from the internal recursive locking.
  std::atomic<std::thread::id> lockOwner_{};
  uint32_t lockDepth_ = 0;
};

}  // namespace Platform::Emu
