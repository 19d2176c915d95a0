#pragma once
#include <cstdint>

#include "cx/IMemPool.h"

namespace CX::Util {

// The memory pool on the process heap. It grows by at least half of its capacity and never
// shrinks its block, so a pool reused for chunks settles at the largest size it has seen.
class DynMemPool final : public IMemPool {
 public:
  static constexpr uint64_t kUnlimited = ~uint64_t{0};

  explicit DynMemPool(uint64_t maxSize = kUnlimited) : maxSize_(maxSize) {}
  ~DynMemPool() override;
  DynMemPool(const DynMemPool&) = delete;
  DynMemPool& operator=(const DynMemPool&) = delete;

  const uint8_t* GetData() const override { return block_; }
  uint8_t* GetData() override { return block_; }
  uint64_t GetSize() const override { return size_; }
  uint64_t GetCapacity() const override { return capacity_; }
  uint64_t GetMaxSize() const override { return maxSize_; }
  Result Resize(uint64_t size) override;
  Result Append(const void* bytes, uint64_t length) override;
  Result Grow(uint64_t count) override;
  Result Detach() override;
  Result Free(void* block) override;

 private:
  uint8_t* block_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  uint64_t maxSize_;
};

}  // namespace CX::Util
