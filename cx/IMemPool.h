#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::Util {

// A growable byte block: the scratch of streams and filters, and a target of memory streams.
class IMemPool {
 public:
  virtual ~IMemPool() = default;
  // The start of the block, null while there is none.
  virtual const uint8_t* GetData() const = 0;
  virtual uint8_t* GetData() = 0;
  // Bytes in use.
  virtual uint64_t GetSize() const = 0;
  // Bytes allocated.
  virtual uint64_t GetCapacity() const = 0;
  // The limit of the size; all ones means unlimited.
  virtual uint64_t GetMaxSize() const = 0;
  virtual Result Resize(uint64_t size) = 0;
  virtual Result Append(const void* bytes, uint64_t length) = 0;
  virtual Result Grow(uint64_t count) = 0;
  // Forgets the block without freeing it; whoever took it frees it later with Free.
  virtual Result Detach() = 0;
  virtual Result Free(void* block) = 0;
};

}  // namespace CX::Util
