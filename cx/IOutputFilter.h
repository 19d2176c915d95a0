#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::IO {

// A byte transformation on the writing side of a filtered stream, applied chunk by chunk. It
// may keep state from one chunk to the next; one filter serves one stream from start to end.
class IOutputFilter {
 public:
  virtual ~IOutputFilter() = default;
  // The unit the filter wants its input in; at least 1.
  virtual uint64_t GetBlockSize() = 0;
  // Transforms one chunk. The output lies in the filter's own buffer and stays valid until its
  // next call or its destruction.
  virtual Result Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output,
                        uint64_t& outputLength) = 0;
};

}  // namespace CX::IO
