#pragma once
#include <cstddef>
#include <cstdlib>
#include <new>

namespace Z::ZMem {

// Container allocator bound to private heap N. Until the heap table exists it draws from the
// C runtime; the heap index is part of the type so that containers keep their identity later.
template <typename T, int N>
struct STLAlloc {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = STLAlloc<U, N>;
  };

  STLAlloc() noexcept = default;
  template <typename U>
  STLAlloc(const STLAlloc<U, N>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <typename U>
  bool operator==(const STLAlloc<U, N>&) const noexcept { return true; }
};

}  // namespace Z::ZMem
