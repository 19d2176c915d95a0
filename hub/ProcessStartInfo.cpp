#include "hub/ProcessStartInfo.h"

#include <cstring>

#include "sdk/ZMem.h"

namespace Z::QB {

ProcessStartInfo::~ProcessStartInfo() {
  operation_.Assign(nullptr, 0, 0);
  if (copy_ != nullptr) ZMem::Free(ZMem::kGenHeap, copy_);
}

// The view reads the fixed part as soon as it is pointed at a record, so a shorter block is
// refused rather than copied. The old copy goes only once the new one is in place.
uint32_t ProcessStartInfo::SetRecord(const void* record, uint64_t size, uint64_t timestamp) {
  if (record == nullptr || size < kDriverRecordFixedSize) return 16;
  void* copy = ZMem::Allocate(ZMem::kGenHeap, size);
  if (copy == nullptr) return 22;
  std::memcpy(copy, record, size);
  operation_.Assign(static_cast<const DriverRecord*>(copy), size, timestamp);
  if (copy_ != nullptr) ZMem::Free(ZMem::kGenHeap, copy_);
  copy_ = copy;
  return 0;
}

}  // namespace Z::QB
