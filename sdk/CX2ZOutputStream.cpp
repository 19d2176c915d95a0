#include "sdk/CX2ZOutputStream.h"

namespace Z::IO {

// Writes through the foundation stream; its message is dropped.
uint32_t CX2ZOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (stream_ == nullptr) return 18;
  return stream_->Write(bytes, length, written).code == 0 ? 0 : 11;
}

// The foundation stream's size.
uint32_t CX2ZOutputStream::GetSize(uint64_t& size) {
  if (stream_ == nullptr) return 18;
  return stream_->GetSize(size).code == 0 ? 0 : 23;
}

// Flushes the foundation stream; one with nothing to flush (code 19) fails here.
uint32_t CX2ZOutputStream::Flush() {
  if (stream_ == nullptr) return 18;
  return stream_->Flush().code == 0 ? 0 : 23;
}

}  // namespace Z::IO
