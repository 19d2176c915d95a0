#include "cx/MemInputStream.h"

#include <cstring>

namespace CX::IO {

// The number of readable bytes of the source.
uint64_t MemInputStream::Size() const {
  switch (kind_) {
    case kBlock:
    case kPool:
      return size_;
    case kString:
      return string_->size();
    default:
      return 0;
  }
}

// The first byte of the source.
const uint8_t* MemInputStream::Data() const {
  switch (kind_) {
    case kBlock:
      return static_cast<const uint8_t*>(data_);
    case kString:
      return reinterpret_cast<const uint8_t*>(string_->data());
    case kPool:
      return pool_->GetData();
    default:
      return nullptr;
  }
}

// Copies what is left, up to the length; at the end (or for 0 bytes) the answer is 4.
Result MemInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  read = 0;
  const uint64_t size = Size();
  if (position_ >= size) return Result::Text(4, "End of stream reached");
  const uint64_t left = size - position_;
  const uint64_t count = length < left ? length : left;
  if (count == 0) return Result::Text(4, "End of stream reached");
  std::memcpy(buffer, Data() + position_, static_cast<size_t>(count));
  read = count;
  position_ += count;
  return Result::Ok();
}

// Only an offset inside the data is a position; the size itself is not.
Result MemInputStream::Seek(uint64_t offset) {
  if (offset >= Size()) return Result::Text(10, "Invalid offset");
  position_ = offset;
  return Result::Ok();
}

// The bytes read so far.
Result MemInputStream::GetPosition(uint64_t& offset) {
  offset = position_;
  return Result::Ok();
}

// The size of the whole source, whatever has been read.
Result MemInputStream::GetSize(uint64_t& size) {
  size = Size();
  return Result::Ok();
}

}  // namespace CX::IO
