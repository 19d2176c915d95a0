#pragma once
// Chunk records, the stored form of a filtered stream (integers little-endian):
//   u32 plain length (bytes that went into the filter, at least 1)
//   u32 filtered length
//   the filter's bytes
// Records follow one another with nothing between; the stream ends where its data ends.
#include <cstdint>
#include <memory>

#include "cx/IOutputFilter.h"
#include "cx/IOutputStream.h"

namespace CX::IO {

// Cuts what is written into chunks of up to 64 KiB, passes each through the output filter and
// writes it to the next stream as one record. Flush (or destruction) sends the last, partial
// chunk and closes the stream; it does not flush the next stream.
class FilteredOutputStream final : public IOutputStream {
 public:
  static constexpr uint64_t kMaxChunk = 65536;

  FilteredOutputStream(std::unique_ptr<IOutputFilter> filter, IOutputStream* next);
  ~FilteredOutputStream() override;
  FilteredOutputStream(const FilteredOutputStream&) = delete;
  FilteredOutputStream& operator=(const FilteredOutputStream&) = delete;

  // Makes the next stream this one's own, destroyed after this stream has closed.
  void OwnNextStream() { ownsNext_ = true; }

  Result Write(const void* bytes, uint64_t length, uint64_t& written) override;
  // The plain bytes sent in records; bytes still in the chunk buffer do not count.
  Result GetSize(uint64_t& size) override;
  bool IsOpen() override { return IsSetUp(); }
  const char* GetName() override { return IsSetUp() ? next_->GetName() : ""; }
  Result Flush() override;

 private:
  bool IsSetUp() const { return next_ != nullptr && chunk_ != nullptr; }
  Result WriteRecord();
  Result WriteAll(const void* bytes, uint64_t length);

  std::unique_ptr<IOutputFilter> filter_;
  IOutputStream* next_;
  bool ownsNext_ = false;
  uint8_t* chunk_ = nullptr;
  uint64_t chunkSize_ = 0;
  uint64_t buffered_ = 0;
  uint64_t total_ = 0;
  bool closed_ = false;
};

}  // namespace CX::IO
