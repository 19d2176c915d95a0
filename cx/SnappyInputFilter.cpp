#include "cx/SnappyInputFilter.h"

#include <snappy.h>

namespace CX::Archive {

// Checks the block's own length against the record before anything is allocated or written.
Result SnappyInputFilter::Filter(const uint8_t* bytes, uint64_t length, uint64_t expectedLength,
                                 const uint8_t*& output, uint64_t& outputLength) {
  if (length == 0) {
    // No block restores no bytes: a record that announces some has lost them.
    if (expectedLength != 0) return Result::Code(16);
    output = nullptr;
    outputLength = 0;
    return Result::Ok();
  }
  const char* block = reinterpret_cast<const char*>(bytes);
  size_t plainLength = 0;
  if (!snappy::GetUncompressedLength(block, static_cast<size_t>(length), &plainLength)) return Result::Code(23);
  if (plainLength != expectedLength) return Result::Code(16);
  if (pool_.GetSize() < plainLength) {
    Result r = pool_.Resize(plainLength);
    if (!r.IsOk()) return r;
  }
  // An empty block restores nothing; the pool may have no data to point at yet.
  char scratch = 0;
  char* target = plainLength > 0 ? reinterpret_cast<char*>(pool_.GetData()) : &scratch;
  if (!snappy::RawUncompress(block, static_cast<size_t>(length), target)) return Result::Code(23);
  output = pool_.GetData();
  outputLength = plainLength;
  return Result::Ok();
}

}  // namespace CX::Archive
