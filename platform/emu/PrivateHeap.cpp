#include "platform/emu/PrivateHeap.h"

#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"

namespace Platform::Emu {
namespace {

constexpr uint64_t kHeapSignature = 0x50414548'5654525AULL;
constexpr uint64_t kBlockSignature = 0x4B434F4C'42525A5AULL;
// Larger requests fail at once: no machine this runs on has such a block to give, and the
// sanitizers' allocators abort on them instead of answering null.
constexpr size_t kMaxBlock = size_t{1} << 40;
constexpr size_t kAlignment = 16;
// Handles below the first page are small handle-table values, never a heap.
constexpr uintptr_t kLowestHeapAddress = 0x10000;

// Memory for a header and bytes, aligned as the header needs; null when there is none.
PrivateHeap::Block* NewBlock(size_t bytes) {
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, sizeof(PrivateHeap::Block) + bytes) != 0) return nullptr;
  return static_cast<PrivateHeap::Block*>(memory);
}

// Returns a block's memory to malloc, spoiling its signature for late callers.
void DeleteBlock(PrivateHeap::Block* block) {
  block->signature = 0;
  std::free(block);
}

}  // namespace

PrivateHeap::PrivateHeap(size_t maximum) : signature_(kHeapSignature), maximum_(maximum) {}

PrivateHeap::~PrivateHeap() {
  signature_ = 0;
  for (Block* block = head_; block != nullptr;) {
    Block* next = block->next;
    DeleteBlock(block);
    block = next;
  }
}

// Only a value that points at a live heap's signature is taken for one.
PrivateHeap* PrivateHeap::FromHandle(HANDLE handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value < kLowestHeapAddress || value == UINTPTR_MAX) return nullptr;
  if (value % alignof(PrivateHeap) != 0) return nullptr;
  auto* heap = static_cast<PrivateHeap*>(handle);
  return heap->signature_ == kHeapSignature ? heap : nullptr;
}

// A new block at the end of the list; the memory is found before the lock is taken.
void* PrivateHeap::Allocate(size_t bytes, bool zero) {
  Block* block = bytes > kMaxBlock ? nullptr : NewBlock(bytes);
  if (block == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  block->signature = kBlockSignature;
  block->owner = this;
  block->size = bytes;
  if (zero) std::memset(block + 1, 0, bytes);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Fits(0, bytes)) {
      DeleteBlock(block);
      SetLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    block->serial = nextSerial_++;
    Link(block);
    ++blocks_;
    bytes_ += bytes;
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bytes_ -= oldSize - bytes;
    old->size = bytes;
    return block;
  }
  Block* fresh = bytes > kMaxBlock ? nullptr : NewBlock(bytes);
  if (fresh == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  std::memcpy(fresh + 1, old + 1, oldSize);
  if (zero) std::memset(reinterpret_cast<uint8_t*>(fresh + 1) + oldSize, 0, bytes - oldSize);
  fresh->signature = kBlockSignature;
  fresh->owner = this;
  fresh->size = bytes;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Fits(oldSize, bytes)) {
      DeleteBlock(fresh);
      SetLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    fresh->serial = old->serial;
    Replace(old, fresh);
    NoteRemoval(old);
    bytes_ += bytes - oldSize;
  }
  DeleteBlock(old);
  return fresh + 1;
}

// Unlinks under the lock, frees outside it.
bool PrivateHeap::Free(void* block) {
  Block* header = HeaderOf(block);
  if (header == nullptr) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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

// Takes the heap's lock for the caller; nested holdings are counted.
bool PrivateHeap::Lock() {
  mutex_.lock();
  if (lockDepth_++ == 0) lockOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

// Gives back one holding taken by Lock on this thread.
bool PrivateHeap::Unlock() {
  if (!HeldByThisThread()) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  if (--lockDepth_ == 0) lockOwner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
  return true;
}

// Only the holder ever stores its own id, so a relaxed read is exact for the caller.
bool PrivateHeap::HeldByThisThread() const {
  return lockOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Follows the last block's link while that block is known to be in place; otherwise finds the
// first block created after it, which never touches a block freed in between.
bool PrivateHeap::Walk(PROCESS_HEAP_ENTRY* entry) {
  if (entry == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return blocks_;
}

size_t PrivateHeap::BytesInUse() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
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
