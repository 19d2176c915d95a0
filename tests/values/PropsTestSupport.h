#pragma once
// Helpers for the property tests: an owning handle for collections, byte texts from hex, the
// property-data heap's live blocks, and a heap that can be told to refuse or to count.
#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HeapFaults.h"
#include "sdk/ZMem.h"
#include "tests/support/Hex.h"
#include "values/PropsV1.h"

namespace ZTest {

// Holds one reference to a new collection and drops it at the end of the scope.
class HeldProps {
 public:
  HeldProps() : props_(Z::Props::PropsV1::Create()) {}
  ~HeldProps() {
    if (props_ != nullptr) props_->Release();
  }
  HeldProps(const HeldProps&) = delete;
  HeldProps& operator=(const HeldProps&) = delete;

  Z::Props::PropsV1* operator->() const { return props_; }
  Z::Props::PropsV1* get() const { return props_; }

 private:
  Z::Props::PropsV1* props_;
};

// The busy blocks of the property-data heap.
inline uint64_t PropsHeapBlocks() {
  uint64_t count = 0;
  Z::ZMem::Heap(Z::ZMem::kProps).Walk(
      [](const char*, uint32_t, void*, uint64_t, void* context) {
        ++*static_cast<uint64_t*>(context);
        return true;
      },
      &count);
  return count;
}

inline Platform::HANDLE PropsHeap() { return Z::ZMem::Heap(Z::ZMem::kProps).heap; }

// Every allocation on the property-data heap fails until Heal.
inline void FailPropsHeap() {
  Platform::HANDLE heap = PropsHeap();
  Platform::HeapFaults::FailAllocationsWhen([heap](Platform::HANDLE h, size_t) { return h == heap; });
}
// After `skip` more property-data allocations succeed, every later one fails.
inline void FailPropsHeapAfter(uint64_t skip) {
  Platform::HANDLE heap = PropsHeap();
  auto left = std::make_shared<std::atomic<uint64_t>>(skip);
  Platform::HeapFaults::FailAllocationsWhen([heap, left](Platform::HANDLE h, size_t) {
    if (h != heap) return false;
    if (left->load() == 0) return true;
    --*left;
    return false;
  });
}
// Counts every allocation on any heap, refusing none.
inline std::shared_ptr<std::atomic<uint64_t>> CountAllocations() {
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  Platform::HeapFaults::FailAllocationsWhen([count](Platform::HANDLE, size_t) {
    ++*count;
    return false;
  });
  return count;
}
inline void Heal() { Platform::HeapFaults::Reset(); }

}  // namespace ZTest
