#pragma once
#include <cstdint>
#include <cstring>

#include "sdk/ZMem.h"

namespace Z::Paths {

// A NUL-terminated copy of `length` units on the paths heap, the buffers the environment and
// path services hand out and take back in FreeBuffer; null when the heap refuses.
template <typename C>
C* CopyToPathsHeap(const C* text, uint64_t length) {
  auto* out = static_cast<C*>(ZMem::Allocate(ZMem::kPaths, (length + 1) * sizeof(C)));
  if (out == nullptr) return nullptr;
  if (length != 0) std::memcpy(out, text, length * sizeof(C));
  out[length] = C(0);
  return out;
}

}  // namespace Z::Paths
