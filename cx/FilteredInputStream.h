#pragma once
#include <cstdint>
#include <memory>

#include "cx/DynMemPool.h"
#include "cx/IInputFilter.h"
#include "cx/IInputStream.h"

namespace CX::IO {

// Reads the chunk records of a filtered stream (see FilteredOutputStream.h) from the next
// stream and hands out what the input filter restores. The data may end only between records:
// that end is code 4, an end inside a record 12.
class FilteredInputStream final : public IInputStream {
 public:
  FilteredInputStream(std::unique_ptr<IInputFilter> filter, IInputStream* next)
      : filter_(std::move(filter)), next_(next) {}
  ~FilteredInputStream() override;
  FilteredInputStream(const FilteredInputStream&) = delete;
  FilteredInputStream& operator=(const FilteredInputStream&) = delete;

  // Makes the next stream this one's own, destroyed with it.
  void OwnNextStream() { ownsNext_ = true; }

  Result Read(void* buffer, uint64_t length, uint64_t& read) override;
  // Filtered data cannot be sought: 19.
  Result Seek(uint64_t offset) override;
  // Position and size are both the plain bytes handed out so far.
  Result GetPosition(uint64_t& offset) override;
  Result GetSize(uint64_t& size) override;
  bool IsEOF() override;
  bool IsOpen() override { return filter_ != nullptr && next_ != nullptr; }
  const char* GetName() override { return IsOpen() ? next_->GetName() : ""; }

 private:
  Result NextRecord();

  std::unique_ptr<IInputFilter> filter_;
  IInputStream* next_;
  bool ownsNext_ = false;
  Util::DynMemPool pool_;
  uint64_t total_ = 0;
  const uint8_t* output_ = nullptr;
  uint64_t outputLeft_ = 0;
  bool ended_ = false;
};

}  // namespace CX::IO
