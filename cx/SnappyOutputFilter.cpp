#include "cx/SnappyOutputFilter.h"

#include <snappy-sinksource.h>
#include <snappy.h>

namespace CX::Archive {

// One raw block per chunk, written straight into the pool: the pool is sized to the library's
// bound first, so the sink needs no checks.
Result SnappyOutputFilter::Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output,
                                  uint64_t& outputLength) {
  if (length == 0) {
    output = nullptr;
    outputLength = 0;
    return Result::Ok();
  }
  const uint64_t bound = 32 + length + length / 6;
  if (pool_.GetSize() < bound) {
    Result r = pool_.Resize(bound);
    if (!r.IsOk()) return r;
  }
  snappy::ByteArraySource source(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  snappy::UncheckedByteArraySink sink(reinterpret_cast<char*>(pool_.GetData()));
  outputLength = snappy::Compress(&source, &sink);
  output = pool_.GetData();
  return Result::Ok();
}

}  // namespace CX::Archive
