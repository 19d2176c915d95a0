#include "sdk/Buffer.h"

#include "sdk/ClassRegistry.h"
#include "sdk/ZMem.h"

namespace Z::Util {
namespace {

const SDK::ClassRegistration kRegistration{Buffer::kClassId, &Buffer::Create};

}  // namespace

Buffer::~Buffer() {
  if (data_ != nullptr) ZMem::Free(ZMem::kGenHeap, data_);
}

// A failed allocation leaves the old block, if any, where it was.
uint32_t Buffer::Resize(uint64_t size) {
  void* block = data_ == nullptr ? ZMem::Allocate(ZMem::kGenHeap, size)
                                 : ZMem::Reallocate(ZMem::Heap(ZMem::kGenHeap), data_, size);
  if (block == nullptr) return 22;
  data_ = static_cast<uint8_t*>(block);
  size_ = size;
  return 0;
}

}  // namespace Z::Util
