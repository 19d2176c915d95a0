/*
 * Builds string output on the virtual Encode: one method encodes straight into the resized string,
 * the other into a temporary buffer that is then appended.
 */
#include "cx/IBinStr.h"

#include "cx/ProcessHeap.h"

namespace CX::Str {

Result IBinStr::EncodeIntoString(const void* data, uint64_t size, String& out) const {
  const uint64_t length = GetStrLenFromBinSize(data, size);
  try {
    out.resize(length);
  } catch (...) {
    return Result::AllocFailed(length);
  }
  return Encode(data, size, out.data(), length);
}

Result IBinStr::AppendEncoded(const void* data, uint64_t size, String& out) const {
  constexpr uint64_t kStackCharacters = 8192;
  const uint64_t length = GetStrLenFromBinSize(data, size);
  char stackBuffer[kStackCharacters];
  char* buffer = stackBuffer;
  // 8191 characters plus the extra byte just fill the stack buffer; 8192 go to the heap.
  if (length >= kStackCharacters) {
    buffer = static_cast<char*>(ProcessHeap::Alloc(length + 1));
    if (buffer == nullptr) return Result::Text(22, "Failed to allocate temp buffer");
  }
  Result r = Encode(data, size, buffer, length + 1);
  if (r.code == 0) {
    try {
      out.append(buffer, length);
    } catch (...) {
      r.SetAllocFailed(out.size() + length);
    }
  }
  // Failures above fall through to here, so the heap block is still released.
  if (buffer != stackBuffer) ProcessHeap::Free(buffer);
  return r;
}

}  // namespace CX::Str
