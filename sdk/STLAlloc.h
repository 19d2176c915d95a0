#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "sdk/ZMem.h"

namespace Z::ZMem {

// Container allocator bound to private heap N. Outside attach..detach the heap does not exist
// and allocate throws std::bad_alloc, as when the heap is exhausted: nothing lands on a private
// heap before it is made, and code that runs then (static initialisers) must use the ordinary
// allocation. Freeing after detach does nothing: the block went away with its heap.
template <typename T, int N>
struct STLAlloc {
  static_assert(N >= 0 && N < static_cast<int>(kHeapCount), "a heap of the table");
  static_assert(alignof(T) <= 16, "private heap blocks are aligned to 16 bytes");

  using value_type = T;
  template <typename U>
  struct rebind {
    using other = STLAlloc<U, N>;
  };

  STLAlloc() noexcept = default;
  template <typename U>
  STLAlloc(const STLAlloc<U, N>&) noexcept {}

  // n elements from heap N; throws as the standard containers expect.
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = Allocate(Heap(N), static_cast<uint64_t>(n) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // Returns the block to heap N.
  void deallocate(T* p, std::size_t) noexcept { Free(Heap(N), p); }

  template <typename U>
  bool operator==(const STLAlloc<U, N>&) const noexcept { return true; }
};

}  // namespace Z::ZMem
