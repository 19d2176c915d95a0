#include "sdk/CX2ZInputStream.h"

namespace Z::IO {

// Reads through the foundation stream; its end is a failed read here.
uint32_t CX2ZInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  if (stream_ == nullptr) return 18;
  return stream_->Read(buffer, length, read).code == 0 ? 0 : 12;
}

// The foundation stream's size.
uint32_t CX2ZInputStream::GetSize(uint64_t& size) {
  if (stream_ == nullptr) return 18;
  return stream_->GetSize(size).code == 0 ? 0 : 23;
}

// The foundation stream's position.
uint32_t CX2ZInputStream::GetPosition(uint64_t& offset) {
  if (stream_ == nullptr) return 18;
  return stream_->GetPosition(offset).code == 0 ? 0 : 23;
}

// Moves the foundation stream to an offset from the start.
uint32_t CX2ZInputStream::Seek(uint64_t offset) {
  if (stream_ == nullptr) return 18;
  return stream_->Seek(offset).code == 0 ? 0 : 23;
}

}  // namespace Z::IO
