#pragma once
#include <cstdint>

#include "cx/Result.h"
#include "cx/String.h"

namespace CX::Str {

// A stateless binary-to-text encoder. Encode writes exactly GetStrLenFromBinSize characters
// and no terminator; Decode needs room for GetBinSizeFromStrLen bytes. Decoders refuse no
// character: anything outside the alphabet decodes by plain arithmetic.
class IBinStr {
 public:
  virtual ~IBinStr() = default;
  // Makes `out` exactly the encoding of the data (previous content is replaced).
  virtual Result EncodeToString(const void* data, uint64_t size, String& out) const = 0;
  // 6 "Output buffer to small. See GetStrLenFromBinSize" when the capacity is short.
  virtual Result Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const = 0;
  // 6 "Output buffer to small. See GetBinSizeFromStrLen" when the capacity is short.
  virtual Result Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const = 0;
  virtual uint64_t GetStrLenFromBinSize(const void* data, uint64_t size) const = 0;
  virtual uint64_t GetBinSizeFromStrLen(const char* text, uint64_t length) const = 0;
  // Appends the encoding to `out`, which stays unchanged on failure. Encodings below 8192
  // characters go through a stack buffer; longer ones through a process-heap block
  // (22 "Failed to allocate temp buffer" when there is none).
  virtual Result AppendEncoded(const void* data, uint64_t size, String& out) const;

 protected:
  // The one EncodeToString of every encoder.
  Result EncodeIntoString(const void* data, uint64_t size, String& out) const;
};

}  // namespace CX::Str
