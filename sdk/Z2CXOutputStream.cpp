#include "sdk/Z2CXOutputStream.h"

namespace Z::IO {
namespace {

// A kit status as a foundation result: success, or the given code without a message.
CX::Result Mapped(uint32_t status, uint32_t failure) {
  return status == 0 ? CX::Result::Ok() : CX::Result::Code(failure);
}

}  // namespace

// Writes through the kit stream; any failure is a write failure.
CX::Result Z2CXOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->Write(bytes, length, written), 11);
}

// The kit stream's size.
CX::Result Z2CXOutputStream::GetSize(uint64_t& size) {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->GetSize(size), 23);
}

// Flushes the kit stream.
CX::Result Z2CXOutputStream::Flush() {
  if (stream_ == nullptr) return CX::Result::Code(18);
  return Mapped(stream_->Flush(), 23);
}

}  // namespace Z::IO
