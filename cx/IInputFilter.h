#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::IO {

// The inverse of an output filter on the reading side of a filtered stream.
class IInputFilter {
 public:
  virtual ~IInputFilter() = default;
  // Restores one chunk; `expectedLength` is the plain length its record announces. The output
  // lies in the filter's own buffer and stays valid until its next call or its destruction.
  virtual Result Filter(const uint8_t* bytes, uint64_t length, uint64_t expectedLength, const uint8_t*& output,
                        uint64_t& outputLength) = 0;
};

}  // namespace CX::IO
