#include "platform/emu/PrivateHeap.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"
#include "platform/Processor.h"

namespace Platform::Emu {
namespace {

constexpr uint64_t kBlockSignature = 0x4B434F4C'42525A5AULL;
// Larger requests fail at once: no machine this runs on has such a block to give, and the
// sanitizers' allocators abort on them instead of answering null.
constexpr size_t kMaxBlock = size_t{1} << 40;
constexpr size_t kAlignment = 16;
static_assert(alignof(std::max_align_t) >= kAlignment, "malloc's blocks carry the headers' alignment");
// Pauses a waiter spends on a held lock before it sleeps. Kept short: where processors are
// shared (virtual machines deschedule a pausing processor) longer spins cost more than a sleep.
constexpr int kSpins = 8;

// Memory for a header and bytes, aligned as the header needs; null when there is none. Plain
// malloc is aligned enough; the aligned call is only a guard for an allocator that is not.
PrivateHeap::Block* NewBlock(size_t bytes, bool zero) {
  if (bytes > kMaxBlock) return nullptr;
  const size_t total = sizeof(PrivateHeap::Block) + bytes;
  void* memory = zero ? std::calloc(1, total) : std::malloc(total);
  if (memory != nullptr && reinterpret_cast<uintptr_t>(memory) % kAlignment != 0) {
    std::free(memory);
    memory = nullptr;
    if (posix_memalign(&memory, kAlignment, total) != 0) return nullptr;
    if (zero) std::memset(memory, 0, total);
  }
  return static_cast<PrivateHeap::Block*>(memory);
}

// Returns a block's memory to malloc, spoiling its signature for late callers.
void DeleteBlock(PrivateHeap::Block* block) {
  block->signature = 0;
  std::free(block);
}

// The futex calls on a lock word, private to the process.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the lock word is a futex word");
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace

// Spins while the holder is likely to let go soon, then sleeps. A sleeper marks the word so
// that the holder's unlock wakes one; a spinner may still take a free lock before a woken
// sleeper, which then marks the word again and goes back to sleep.
void PrivateHeap::ListLock::Contend() {
  for (int spin = 0; spin < kSpins; ++spin) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree &&
        state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    YieldProcessor();
  }
  while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) {
    FutexWait(state_, kSleepers);
  }
}

void PrivateHeap::ListLock::Wake() { FutexWakeOne(state_); }

PrivateHeap::PrivateHeap(size_t maximum) : signature_(kHeapSignature), maximum_(maximum) {}

PrivateHeap::~PrivateHeap() {
  signature_ = 0;
  for (Block* block = head_; block != nullptr;) {
    Block* next = block->next;
    DeleteBlock(block);
    block = next;
  }
}

// A new block at the end of the list; the memory is found before the lock is taken.
void* PrivateHeap::Allocate(size_t bytes, bool zero) {
  Block* block = NewBlock(bytes, zero);
  if (block == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  block->signature = kBlockSignature;
  block->owner = this;
  block->size = bytes;
  bool fits = false;
  {
    Hold hold(*this);
    fits = Fits(0, bytes);
    if (fits) {
      block->serial = nextSerial_++;
      Link(block);
      ++blocks_;
      bytes_ += bytes;
    }
  }
  if (!fits) {
    DeleteBlock(block);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return block + 1;
}

// Shrinks in place; grows into a new block that takes the old one's place in the list, so a
// walk in progress neither loses nor repeats it.
void* PrivateHeap::Reallocate(void* block, size_t bytes, bool zero) {
  Block* old = HeaderOf(block);
  if (old == nullptr) return nullptr;
  const size_t oldSize = old->size;  // only the block's owner changes it
  if (bytes <= oldSize) {
    Hold hold(*this);
    bytes_ -= oldSize - bytes;
    old->size = bytes;
    return block;
  }
  Block* fresh = NewBlock(bytes, false);
  if (fresh == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  std::memcpy(fresh + 1, old + 1, oldSize);
  if (zero) std::memset(reinterpret_cast<uint8_t*>(fresh + 1) + oldSize, 0, bytes - oldSize);
  fresh->signature = kBlockSignature;
  fresh->owner = this;
  fresh->size = bytes;
  bool fits = false;
  {
    Hold hold(*this);
    fits = Fits(oldSize, bytes);
    if (fits) {
      fresh->serial = old->serial;
      Replace(old, fresh);
      NoteRemoval(old);
      bytes_ += bytes - oldSize;
    }
  }
  if (!fits) {
    DeleteBlock(fresh);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  DeleteBlock(old);
  return fresh + 1;
}

// Unlinks under the lock, frees outside it.
bool PrivateHeap::Free(void* block) {
  Block* header = HeaderOf(block);
  if (header == nullptr) return false;
  {
    Hold hold(*this);
    Unlink(header);
    NoteRemoval(header);
    --blocks_;
    bytes_ -= header->size;
  }
  DeleteBlock(header);
  return true;
}

// The requested size, read without the lock: only the block's owner changes it.
size_t PrivateHeap::Size(const void* block) const {
  const Block* header = HeaderOf(block);
  return header == nullptr ? static_cast<size_t>(-1) : header->size;
}

// Takes the heap's lock for the caller; nested holdings are counted, and the holder's own
// calls on the heap go through without taking it again.
bool PrivateHeap::Lock() {
  if (HeldByThisThread()) {
    ++lockDepth_;
    return true;
  }
  lock_.lock();
  lockDepth_ = 1;
  lockOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

// Gives back one holding taken by Lock on this thread.
bool PrivateHeap::Unlock() {
  if (!HeldByThisThread()) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  if (--lockDepth_ != 0) return true;
  lockOwner_.store(std::thread::id(), std::memory_order_relaxed);
  lock_.unlock();
  return true;
}

// Follows the last block's link while that block is known to be in place; otherwise finds the
// first block created after it, which never touches a block freed in between.
bool PrivateHeap::Walk(PROCESS_HEAP_ENTRY* entry) {
  if (entry == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  Hold hold(*this);
  Block* next = head_;
  if (entry->data != nullptr && StillThere(*entry)) {
    Block* last = HeaderOf(entry->data);
    if (last == nullptr) return false;
    next = last->next;
  } else if (entry->data != nullptr) {
    while (next != nullptr && next->serial <= entry->walkSerial) next = next->next;
  }
  if (next == nullptr) {
    SetLastError(kErrorNoMoreItems);
    return false;
  }
  entry->data = next + 1;
  entry->size = next->size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next->size);
  entry->overhead = sizeof(Block);
  entry->regionIndex = 0;
  entry->flags = kProcessHeapEntryBusy;
  entry->walkSerial = next->serial;
  entry->walkGeneration = removals_;
  entry->reserved = 0;
  return true;
}

size_t PrivateHeap::BlockCount() const {
  Hold hold(*this);
  return blocks_;
}

size_t PrivateHeap::BytesInUse() const {
  Hold hold(*this);
  return bytes_;
}

// Checks alignment before reading the header, then that the header is one of ours.
PrivateHeap::Block* PrivateHeap::HeaderOf(const void* block) const {
  const auto value = reinterpret_cast<uintptr_t>(block);
  if (value < kLowestHeapAddress || value % kAlignment != 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* header = reinterpret_cast<Block*>(const_cast<void*>(block)) - 1;
  if (header->signature != kBlockSignature || header->owner != this) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return header;
}

void PrivateHeap::Link(Block* block) {
  block->next = nullptr;
  block->prev = tail_;
  if (tail_ != nullptr) tail_->next = block;
  else head_ = block;
  tail_ = block;
}

void PrivateHeap::Unlink(Block* block) {
  if (block->prev != nullptr) block->prev->next = block->next;
  else head_ = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  else tail_ = block->prev;
}

void PrivateHeap::Replace(Block* old, Block* fresh) {
  fresh->prev = old->prev;
  fresh->next = old->next;
  if (old->prev != nullptr) old->prev->next = fresh;
  else head_ = fresh;
  if (old->next != nullptr) old->next->prev = fresh;
  else tail_ = fresh;
}

void PrivateHeap::NoteRemoval(const Block* block) {
  removedSerials_[removals_ % kRemovalHistory] = block->serial;
  ++removals_;
}

// Only the removals since the step count; beyond the history nothing is known.
bool PrivateHeap::StillThere(const PROCESS_HEAP_ENTRY& entry) const {
  const uint64_t since = entry.walkGeneration;
  if (since > removals_ || removals_ - since > kRemovalHistory) return false;
  for (uint64_t i = since; i < removals_; ++i) {
    if (removedSerials_[i % kRemovalHistory] == entry.walkSerial) return false;
  }
  return true;
}

// A fixed-size heap refuses what would take its live bytes past the maximum.
bool PrivateHeap::Fits(size_t freed, size_t wanted) const {
  return maximum_ == 0 || bytes_ - freed + wanted <= maximum_;
}

}  // namespace Platform::Emu
