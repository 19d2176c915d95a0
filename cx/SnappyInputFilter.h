#pragma once
#include <cstdint>

#include "cx/DynMemPool.h"
#include "cx/IInputFilter.h"

namespace CX::Archive {

// Uncompresses the raw Snappy block of each record. 23 for a block whose length cannot be read
// or that does not uncompress, 16 when it would not restore the record's plain length.
class SnappyInputFilter final : public IO::IInputFilter {
 public:
  SnappyInputFilter() = default;
  SnappyInputFilter(const SnappyInputFilter&) = delete;
  SnappyInputFilter& operator=(const SnappyInputFilter&) = delete;

  Result Filter(const uint8_t* bytes, uint64_t length, uint64_t expectedLength, const uint8_t*& output,
                uint64_t& outputLength) override;

 private:
  Util::DynMemPool pool_;
};

}  // namespace CX::Archive
