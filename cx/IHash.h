#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::Hash {

// One message digest. Construction or Init starts a digest, Update extends it, Final writes
// GetDigestSize() bytes. Objects are used by one thread at a time.
class IHash {
 public:
  virtual ~IHash() = default;
  // The algorithm's static name ("MD5", "SHA1", "SHA256", "BLAKE2", "xxHash64").
  virtual const char* GetName() const = 0;
  // Bytes that Final writes; independent of the state.
  virtual uint64_t GetDigestSize() const = 0;
  // Starts a new digest; the parameter's meaning depends on the algorithm, null is allowed.
  virtual Result Init(const void* parameter) = 0;
  // Adds `length` bytes; any split of the same bytes gives the same digest.
  virtual Result Update(const void* data, uint64_t length) = 0;
  // Writes the digest into a buffer of GetDigestSize() bytes.
  virtual Result Final(uint8_t* digest) = 0;
};

}  // namespace CX::Hash
