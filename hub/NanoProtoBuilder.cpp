/*
 * Builds a byte image in one growing buffer that the builder owns. InitRecord starts the buffer on
 * its first call and later places headers over bytes already in use; Append extends the used part,
 * and SetBlob combines an Append with a reference stored in the record. Positions are kept as
 * offsets from the buffer start, because growing the buffer can move it.
 */
#include "hub/NanoProtoBuilder.h"

#include <cstring>

#include "hub/NanoProtoHeader.h"

namespace Z::Nano::Proto {

Builder::~Builder() { Free(GetAllocator(), buffer_); }

uint32_t Builder::Start(uint64_t rootSize) {
  const uint64_t capacity = rootSize == 20 ? kSmallRootBuffer : 8 * rootSize;
  auto* buffer = static_cast<uint8_t*>(Alloc(GetAllocator(), capacity));
  if (buffer == nullptr) return 22;
  std::memset(buffer, 0, capacity);
  // The members change only once the allocation has succeeded, so a failed start leaves a builder
  // without an image.
  buffer_ = buffer;
  used_ = rootSize;
  capacity_ = capacity;
  rootSize_ = rootSize;
  maximum_ = kMaximum;
  growthCount_ = 1;
  return 0;
}

uint32_t Builder::InitRecord(Builder* builder, uint64_t offset, uint64_t size, Reference* out) {
  if (builder == nullptr) {
    *out = Reference{};
    return 0;
  }
  // A record must at least hold its header; the 8-fold start buffer bounds the root.
  if (size < sizeof(ProtoHeader) || size > kMaximum) return 16;
  if (builder->buffer_ != nullptr) {
    // The subtraction form cannot wrap, because offset is known by then to be at most used_.
    if (offset > builder->used_ || size > builder->used_ - offset) return 16;
  } else {
    if (uint32_t rc = builder->Start(size)) return rc;
    offset = 0;
  }
  ProtoHeader::Write(builder->buffer_ + offset);
  *out = Reference{builder, offset};
  return 0;
}

void* Builder::Append(uint64_t size) {
  if (buffer_ == nullptr) return nullptr;
  // With 20 bytes used and a size of 120, pad is 4, the block starts at 24 and used_ becomes 144.
  const uint64_t pad = used_ % 8 != 0 ? 8 - used_ % 8 : 0;
  if (pad != 0 && size > maximum_ - 1) return nullptr;
  const uint64_t total = size + pad;
  if (total == 0) return buffer_ + used_;
  if (total > maximum_ || used_ > maximum_ - total) return nullptr;
  if (!(total < capacity_ && used_ <= capacity_ - total)) {
    const uint64_t needed = used_ + total;
    uint64_t capacity = capacity_ == 0 ? total : capacity_;
    while (capacity < needed) capacity = capacity >= maximum_ / 2 ? needed : capacity * 2;
    auto* grown = static_cast<uint8_t*>(Realloc(GetAllocator(), buffer_, capacity));
    if (grown == nullptr) return nullptr;
    // Fresh memory is cleared from used_ on, so padding and new blocks read as zero.
    std::memset(grown + used_, 0, capacity - used_);
    buffer_ = grown;
    capacity_ = capacity;
    ++growthCount_;
  }
  uint8_t* block = buffer_ + used_ + pad;
  used_ += total;
  return block;
}

uint32_t Builder::SetBlob(const Reference& record, const void* data, uint64_t size) {
  Builder* builder = record.builder;
  if (builder == nullptr || builder->buffer_ == nullptr) return 16;
  if (record.offset > builder->used_ || builder->used_ - record.offset < 20) return 16;
  uint32_t field;
  std::memcpy(&field, builder->buffer_ + record.offset + 16, sizeof field);
  if (field != 0) return 16;
  if (builder->maximum_ < 8 || size > builder->maximum_ - 8) return 16;
  if (data == nullptr && size != 0) return 16;
  auto* block = static_cast<uint8_t*>(builder->Append(size + 8));
  if (block == nullptr) return 16;
  const auto count = static_cast<uint32_t>(size);
  std::memcpy(block, &count, sizeof count);
  if (size != 0) std::memcpy(block + 8, data, size);
  // Computed after Append, from the current buffer: a record at 24 and a block at 144 store 120.
  const auto offset = static_cast<uint32_t>(static_cast<uint64_t>(block - builder->buffer_) - record.offset);
  std::memcpy(builder->buffer_ + record.offset + 16, &offset, sizeof offset);
  return 0;
}

}  // namespace Z::Nano::Proto
