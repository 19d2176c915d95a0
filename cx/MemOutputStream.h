#pragma once
#include <cstdint>

#include "cx/IMemPool.h"
#include "cx/IOutputStream.h"
#include "cx/String.h"

namespace CX::IO {

// An output stream into memory: a caller's fixed buffer, a foundation string or a pool. The
// target is the caller's; the stream only writes into it.
class MemOutputStream final : public IOutputStream {
 public:
  enum Kind : uint32_t { kFixedBuffer = 0, kString = 1, kPool = 2 };

  MemOutputStream(void* buffer, uint64_t capacity) : kind_(kFixedBuffer), buffer_(buffer), capacity_(capacity) {}
  explicit MemOutputStream(CX::String& string) : kind_(kString), string_(&string) {}
  explicit MemOutputStream(Util::IMemPool& pool) : kind_(kPool), pool_(&pool) {}

  Result Write(const void* bytes, uint64_t length, uint64_t& written) override;
  Result GetSize(uint64_t& size) override;
  bool IsOpen() override { return true; }
  const char* GetName() override { return ""; }

 private:
  Result WriteFixed(const void* bytes, uint64_t length, uint64_t& written);
  Result WriteString(const void* bytes, uint64_t length, uint64_t& written);
  Result WritePool(const void* bytes, uint64_t length, uint64_t& written);

  uint32_t kind_;
  void* buffer_ = nullptr;
  uint64_t capacity_ = 0;
  CX::String* string_ = nullptr;
  Util::IMemPool* pool_ = nullptr;
  uint64_t position_ = 0;
};

}  // namespace CX::IO
