#pragma once
// The foundation library's own strings. They live on the process heap, not on the kit's private
// heaps, so that foundation code runs before the heaps exist and after they are gone.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace CX {

// Container allocator on the process heap.
template <typename T>
struct ProcessHeapAlloc {
  using value_type = T;

  ProcessHeapAlloc() noexcept = default;
  template <typename U>
  ProcessHeapAlloc(const ProcessHeapAlloc<U>&) noexcept {}

  // Takes n elements from the process heap; throws as the standard containers expect.
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // Returns a block to the process heap.
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  template <typename U>
  bool operator==(const ProcessHeapAlloc<U>&) const noexcept { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, ProcessHeapAlloc<char>>;
using WString = std::basic_string<char16_t, std::char_traits<char16_t>, ProcessHeapAlloc<char16_t>>;

}  // namespace CX
