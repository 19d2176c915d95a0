/*
 * Turns bytes into hexadecimal digits and back, checking sizes here and leaving the digit work to
 * CX::Str::HexBinStr. AppendEncoded has Encode fill a scratch buffer and appends to the string
 * only when that succeeded.
 */
#include "cx/ZHexBinStr.h"

#include "cx/HexBinStr.h"
#include "sdk/ZMem.h"

namespace Z::Str {

uint32_t HexBinStr::Encode(const void* data, uint64_t size, char* out, uint64_t capacity) const {
  if (capacity < GetStrLenFromBinSize(data, size)) return 6;
  CX::Str::HexBinStr::EncodeDigits(static_cast<const uint8_t*>(data), size, out, letterCase_);
  return 0;
}

uint32_t HexBinStr::Decode(const char* text, uint64_t cStrInputLen, void* out, uint64_t capacity) const {
  if (cStrInputLen % 2 != 0) return 16;
  if (capacity < GetBinSizeFromStrLen(text, cStrInputLen)) return 6;
  CX::Str::HexBinStr::DecodeDigits(text, cStrInputLen / 2, static_cast<uint8_t*>(out));
  return 0;
}

uint64_t HexBinStr::GetStrLenFromBinSize(const void*, uint64_t size) const { return 2 * size; }

uint64_t HexBinStr::GetBinSizeFromStrLen(const char*, uint64_t length) const { return length / 2; }

uint32_t HexBinStr::AppendEncoded(const void* data, uint64_t size, Z::String& out) const {
  constexpr uint64_t kStackCharacters = 8192;
  const uint64_t length = GetStrLenFromBinSize(data, size);
  char stackBuffer[kStackCharacters];
  char* buffer = stackBuffer;
  // Exactly 8192 digits, from 4096 bytes, already go to the heap, since the length + 1 characters
  // promised to Encode would exceed the stack buffer.
  if (length >= kStackCharacters) {
    buffer = static_cast<char*>(ZMem::Allocate(ZMem::kGenHeap, length + 1));
    if (buffer == nullptr) return 22;
  }
  uint32_t status = Encode(data, size, buffer, length + 1);
  if (status == 0) {
    try {
      out.append(buffer, length);
    } catch (...) {
      status = 22;
    }
  }
  // Reached after a failed append too, because the catch only sets the status.
  if (buffer != stackBuffer) ZMem::Free(ZMem::kGenHeap, buffer);
  return status;
}

}  // namespace Z::Str
