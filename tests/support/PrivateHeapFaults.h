#pragma once
// Makes allocations on one of the kit's private heaps fail, until Platform::HeapFaults::Reset.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"

namespace TestSupport {

// After `skip` more allocations on the heap succeed, every later one fails.
inline void FailPrivateHeap(uint64_t index, uint64_t skip = 0) {
  Platform::HANDLE heap = Z::ZMem::Heap(index).heap;
  auto left = std::make_shared<std::atomic<uint64_t>>(skip);
  Platform::HeapFaults::FailAllocationsWhen([heap, left](Platform::HANDLE h, size_t) {
    if (h != heap) return false;
    if (left->load() == 0) return true;
    --*left;
    return false;
  });
}

}  // namespace TestSupport
