#include "sdk/Z2CXInputStream.h"

namespace Z::IO {
namespace {

// A kit status as a foundation result: success, or the given code without a message.
CX::Result Mapped(uint32_t status, uint32_t failure) {
  return status == 0 ? CX::Result::Ok() : CX::Result::Code(failure);
}

}  // namespace

// Reads through the kit stream; its end is a failed read here, as the kit streams report it.
CX::Result Z2CXInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->Read(buffer, length, read), 12);
}

// Moves the kit stream to an offset from the start.
CX::Result Z2CXInputStream::Seek(uint64_t offset) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->Seek(offset), 23);
}

// The kit stream's position.
CX::Result Z2CXInputStream::GetPosition(uint64_t& offset) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->GetPosition(offset), 23);
}

// The kit stream's size.
CX::Result Z2CXInputStream::GetSize(uint64_t& size) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->GetSize(size), 23);
}

}  // namespace Z::IO
