#include "hub/ProcessStartInfo.h"

#include <cstring>

#include "hub/DriverRecord.h"
#include "sdk/ZMem.h"

namespace Z::QB {

ProcessStartInfo::~ProcessStartInfo() {
  operation_.Assign(nullptr, 0, 0);
  if (copy_ != nullptr) ZMem::Free(ZMem::kGenHeap, copy_);
}

// The record may come from the host: only one that passes the record check is kept, so that
// every reader of the start information sees a checked record. The old copy goes only once the
// new one is in place.
uint32_t ProcessStartInfo::SetRecord(const void* record, uint64_t size, uint64_t timestamp) {
  if (!CheckDriverRecord(record, size, nullptr)) return 16;
  void* copy = ZMem::Allocate(ZMem::kGenHeap, size);
  if (copy == nullptr) return 22;
  std::memcpy(copy, record, size);
  operation_.Assign(static_cast<const DriverRecord*>(copy), size, timestamp);
  if (copy_ != nullptr) ZMem::Free(ZMem::kGenHeap, copy_);
  copy_ = copy;
  return 0;
}

}  // namespace Z::QB
