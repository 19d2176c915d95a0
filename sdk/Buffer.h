#pragma once
#include <cstdint>

#include "sdk/IBuffer.h"
#include "sdk/Object.h"

namespace Z::Util {

// The kit's byte buffer. Its block lives on GENHEAP with no spare room: every size change is
// one allocation or reallocation of exactly the size asked for.
class Buffer final : public Object<Buffer, IBuffer> {
 public:
  static constexpr const char* kClassId = "Z.Util.Buffer";

  // A new, empty buffer holding one reference, aggregated into `outer` when given; null
  // without memory. Without an outer object, the IBuffer part of the result is the buffer.
  static IObject* Create(IObject* outer) { return Make(outer); }

  Buffer() = default;
  ~Buffer() override;

  const uint8_t* GetData() const override { return data_; }
  uint8_t* GetData() override { return data_; }
  uint64_t GetSize() const override { return size_; }
  uint32_t Resize(uint64_t size) override;

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace Z::Util
