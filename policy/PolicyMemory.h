#pragma once
// Containers and owned entries of the rule stores, all on the kit's POLICY heap. Where the heap
// refuses, the containers throw std::bad_alloc, which the stores turn into 22 at their edges.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"

namespace Z::Policy {

template <typename T>
using PolicyAlloc = ZMem::STLAlloc<T, ZMem::kPolicy>;
using String = std::basic_string<char, std::char_traits<char>, PolicyAlloc<char>>;
template <typename T>
using Vector = std::vector<T, PolicyAlloc<T>>;

struct PolicyDelete {
  template <typename T>
  void operator()(T* entry) const noexcept {
    entry->~T();
    ZMem::Free(ZMem::kPolicy, entry);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, PolicyDelete>;

// A new T on the POLICY heap; null when the heap refuses or the constructor throws.
template <typename T, typename... Args>
Owned<T> MakeOwned(Args&&... args) noexcept {
  void* block = ZMem::Allocate(ZMem::kPolicy, sizeof(T));
  if (block == nullptr) return nullptr;
  try {
    return Owned<T>(new (block) T(std::forward<Args>(args)...));
  } catch (...) {
    ZMem::Free(ZMem::kPolicy, block);
    return nullptr;
  }
}

// Copies a text into an entry's string (null as empty); false without memory.
inline bool AssignText(String& target, const char* text) noexcept {
  try {
    target.assign(text != nullptr ? text : "");
    return true;
  } catch (...) {
    return false;
  }
}

// Room for `more` elements, so that the inserts that follow cannot fail; false without memory.
// The room grows by doubling, so that a list filled one insert at a time is not copied at
// every insert.
template <typename List>
bool Reserve(List& list, size_t more = 1) noexcept {
  const size_t wanted = list.size() + more;
  if (wanted <= list.capacity()) return true;
  try {
    list.reserve(std::max(wanted, 2 * list.capacity()));
    return true;
  } catch (...) {
    return false;
  }
}

// Drops the emptied places of a list of owned entries, keeping the order of the others.
template <typename List>
void Compact(List& list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

}  // namespace Z::Policy
