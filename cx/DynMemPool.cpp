#include "cx/DynMemPool.h"

#include <cstring>

#include "cx/ProcessHeap.h"

namespace CX::Util {

// Frees the block unless it was detached.
DynMemPool::~DynMemPool() { ProcessHeap::Free(block_); }

// Sets the size, reallocating only when it exceeds the capacity.
Result DynMemPool::Resize(uint64_t size) {
  // The maximum bounds the size, also inside a capacity that growth took past it.
  if (size > maxSize_) return Result::Text(7, "Dynamic mem pool max size will be exceeded");
  if (size <= capacity_) {
    size_ = size;
    return Result::Ok();
  }
  uint64_t capacity = capacity_ + capacity_ / 2;
  if (capacity < size) capacity = size;
  void* block = block_ == nullptr ? ProcessHeap::Alloc(capacity) : ProcessHeap::ReAlloc(block_, capacity);
  if (block == nullptr) return Result::Text(22, "Failed to allocate memory");
  block_ = static_cast<uint8_t*>(block);
  size_ = size;
  capacity_ = capacity;
  return Result::Ok();
}

// Appends bytes at the end of the data.
Result DynMemPool::Append(const void* bytes, uint64_t length) {
  const uint64_t old = size_;
  Result r = Grow(length);
  if (!r.IsOk()) return r;
  if (length > 0) std::memcpy(block_ + old, bytes, static_cast<size_t>(length));
  return r;
}

// Makes the data `count` bytes longer.
Result DynMemPool::Grow(uint64_t count) { return Resize(size_ + count); }

// Hands the block over to whoever took its pointer.
Result DynMemPool::Detach() {
  block_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return Result::Ok();
}

// Frees a block that was detached from a pool.
Result DynMemPool::Free(void* block) {
  ProcessHeap::Free(block);
  return Result::Ok();
}

}  // namespace CX::Util
