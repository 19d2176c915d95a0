#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/Heap.h"

namespace Platform::Emu {

// A private heap: malloc-backed blocks, each behind a small header that links it into the
// heap's own list. Only this heap's lock is taken on its allocation path, once per call and
// just around the list change; memory itself comes from malloc outside the lock.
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
  // The heap's lock. Holdings are a few list links long, so a waiter spins briefly before it
  // sleeps; free, it is taken with one atomic exchange and given back with another. Not
  // re-entrant: Lock's holder is recognised by lockOwner_ instead.
  class ListLock {
   public:
    void lock() {
      uint32_t expected = kFree;
      if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        Contend();
      }
    }
    void unlock() {
      if (state_.exchange(kFree, std::memory_order_release) == kSleepers) Wake();
    }

   private:
    enum : uint32_t { kFree = 0, kHeld = 1, kSleepers = 2 };
    void Contend();
    void Wake();
    std::atomic<uint32_t> state_{kFree};
  };

  // Holds the heap's lock for one call, unless this thread already holds it through Lock.
  class Hold {
   public:
    explicit Hold(const PrivateHeap& heap)
        : lock_(heap.HeldByThisThread() ? nullptr : &heap.lock_) {
      if (lock_ != nullptr) lock_->lock();
    }
    ~Hold() {
      if (lock_ != nullptr) lock_->unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ListLock* lock_;
  };

  static constexpr uint64_t kHeapSignature = 0x50414548'5654525AULL;
  // Handles below the first page are small handle-table values, never a heap.
  static constexpr uintptr_t kLowestHeapAddress = 0x10000;
  static constexpr size_t kRemovalHistory = 64;
  // Fields that every call reads and only creation or Lock writes stay off the lines that each
  // allocation writes, so that threads sharing the heap do not pull them back and forth.
  static constexpr size_t kCacheLine = 64;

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

  uint64_t signature_;
  size_t maximum_;
  // Lock() holdings: the holder and its depth, which only the holder touches.
  std::atomic<std::thread::id> lockOwner_{};
  uint32_t lockDepth_ = 0;

  alignas(kCacheLine) mutable ListLock lock_;
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  uint64_t nextSerial_ = 1;
  size_t blocks_ = 0;
  size_t bytes_ = 0;
  // Blocks that left their address, counted, and the serials of the latest of them, so that
  // a walk step after a few changes elsewhere need not search the list.
  uint64_t removals_ = 0;
  uint64_t removedSerials_[kRemovalHistory] = {};
};

}  // namespace Platform::Emu
