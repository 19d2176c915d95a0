#pragma once
#include <cstdint>

#include "cx/DynMemPool.h"
#include "cx/IOutputFilter.h"

namespace CX::Archive {

// Compresses each chunk of a filtered stream into one raw Snappy block (no framing format).
// Every block stands alone; the pool settles at the worst case of a 64 KiB chunk.
class SnappyOutputFilter final : public IO::IOutputFilter {
 public:
  SnappyOutputFilter() = default;
  SnappyOutputFilter(const SnappyOutputFilter&) = delete;
  SnappyOutputFilter& operator=(const SnappyOutputFilter&) = delete;

  uint64_t GetBlockSize() override { return 65536; }
  Result Filter(const uint8_t* bytes, uint64_t length, const uint8_t*& output, uint64_t& outputLength) override;

 private:
  Util::DynMemPool pool_;
};

}  // namespace CX::Archive
