#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::QB {

// The writing side of a process's start information, used once by the hub during the start.
class IProcessStartInfoEx : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IProcessStartInfoEx";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Keeps a private copy of a driver record (the bytes, the size and the time stamp of the
  // operation it was read through) in place of the one before. 0; 22 when the copy cannot be
  // allocated and 16 for a record that fails the record check (CheckDriverRecord with `size`),
  // the previous copy kept.
  virtual uint32_t SetRecord(const void* record, uint64_t size, uint64_t timestamp) = 0;
};

}  // namespace Z::QB
