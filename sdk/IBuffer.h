#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Util {

// A reference-counted block of bytes whose size is known only at run time. The pointers it
// hands out are valid until the next Resize or the last Release; one thread at a time may
// resize it, and no reader may overlap a Resize.
class IBuffer : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Util.IBuffer";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The first byte, or null while no block was ever made.
  virtual const uint8_t* GetData() const = 0;
  virtual uint8_t* GetData() = 0;
  virtual uint64_t GetSize() const = 0;
  // Makes the block exactly `size` bytes long, keeping the bytes both sizes share; what lies
  // beyond the old size is undefined. 0 (also for size 0, which still gives a block), or 22
  // without memory, the buffer unchanged.
  virtual uint32_t Resize(uint64_t size) = 0;
};

}  // namespace Z::Util
