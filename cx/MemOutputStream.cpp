#include "cx/MemOutputStream.h"

#include <cstring>

namespace CX::IO {

// Writes at the position, by backing kind.
Result MemOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  switch (kind_) {
    case kFixedBuffer:
      return WriteFixed(bytes, length, written);
    case kString:
      return WriteString(bytes, length, written);
    case kPool:
      return WritePool(bytes, length, written);
    default:
      return Result::Text(19, "Not supported");
  }
}

// Cuts a write to what still fits; nothing fitting (a write of 0 bytes included) is a failure.
Result MemOutputStream::WriteFixed(const void* bytes, uint64_t length, uint64_t& written) {
  const uint64_t room = capacity_ - position_;
  const uint64_t count = length > room ? room : length;
  written = count;
  if (count == 0) return Result::Text(11, "Max capacity reached");
  std::memcpy(static_cast<uint8_t*>(buffer_) + position_, bytes, static_cast<size_t>(count));
  position_ += count;
  return Result::Ok();
}

// Appends to the string, which grows on the process heap.
Result MemOutputStream::WriteString(const void* bytes, uint64_t length, uint64_t& written) {
  written = 0;
  if (length > 0) {
    try {
      string_->append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    } catch (...) {
      return Result::Text(22, "Failed to allocate memory");
    }
  }
  written = length;
  position_ += length;
  return Result::Ok();
}

// Overwrites the pool's data at the position, growing the pool to exactly what is needed.
Result MemOutputStream::WritePool(const void* bytes, uint64_t length, uint64_t& written) {
  written = 0;
  const uint64_t end = position_ + length;
  if (end > pool_->GetSize()) {
    Result r = pool_->Resize(end);
    if (!r.IsOk()) return r;
  }
  if (length > 0) std::memcpy(pool_->GetData() + position_, bytes, static_cast<size_t>(length));
  written = length;
  position_ = end;
  return Result::Ok();
}

// The capacity of a fixed buffer, the string's length, or the bytes written into the pool.
Result MemOutputStream::GetSize(uint64_t& size) {
  switch (kind_) {
    case kFixedBuffer:
      size = capacity_;
      break;
    case kString:
      size = string_->size();
      break;
    case kPool:
      size = position_;
      break;
    default:
      size = 0;
  }
  return Result::Ok();
}

}  // namespace CX::IO
