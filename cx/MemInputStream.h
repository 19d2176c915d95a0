#pragma once
#include <cstdint>

#include "cx/IInputStream.h"
#include "cx/IMemPool.h"
#include "cx/String.h"

namespace CX::IO {

// An input stream over memory: a caller's block, a foundation string's characters, or a pool's
// data up to a size fixed when the stream is made. The source is the caller's.
class MemInputStream final : public IInputStream {
 public:
  enum Kind : uint32_t { kBlock = 0, kString = 1, kPool = 2 };

  MemInputStream(const void* data, uint64_t size) : kind_(kBlock), data_(data), size_(size) {}
  explicit MemInputStream(const CX::String& string) : kind_(kString), string_(&string) {}
  MemInputStream(const Util::IMemPool& pool, uint64_t size) : kind_(kPool), size_(size), pool_(&pool) {}

  Result Read(void* buffer, uint64_t length, uint64_t& read) override;
  Result Seek(uint64_t offset) override;
  Result GetPosition(uint64_t& offset) override;
  Result GetSize(uint64_t& size) override;
  bool IsEOF() override { return position_ >= Size(); }
  bool IsOpen() override { return true; }
  const char* GetName() override { return ""; }

 private:
  uint64_t Size() const;
  const uint8_t* Data() const;

  uint32_t kind_;
  const void* data_ = nullptr;
  uint64_t size_ = 0;
  const CX::String* string_ = nullptr;
  const Util::IMemPool* pool_ = nullptr;
  uint64_t position_ = 0;
};

}  // namespace CX::IO
