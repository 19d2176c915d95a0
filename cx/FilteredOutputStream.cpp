#include "cx/FilteredOutputStream.h"

#include <cstring>

#include "cx/ProcessHeap.h"

namespace CX::IO {
namespace {

constexpr uint64_t kMaxRecordLength = uint64_t{1} << 31;

// The chunk for a filter's block size: whole blocks up to 64 KiB, or one block when a block is
// larger. A filter without a block size cannot be chunked (0).
uint64_t ChunkSizeFor(uint64_t blockSize) {
  if (blockSize == 0) return 0;
  if (blockSize > FilteredOutputStream::kMaxChunk) return blockSize;
  return FilteredOutputStream::kMaxChunk / blockSize * blockSize;
}

// A record length as it is stored.
void PutU32(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Takes the filter and allocates the chunk buffer; without either the stream is not set up.
FilteredOutputStream::FilteredOutputStream(std::unique_ptr<IOutputFilter> filter, IOutputStream* next)
    : filter_(std::move(filter)), next_(next) {
  if (filter_ == nullptr || next_ == nullptr) return;
  chunkSize_ = ChunkSizeFor(filter_->GetBlockSize());
  if (chunkSize_ > 0) chunk_ = static_cast<uint8_t*>(ProcessHeap::Alloc(chunkSize_));
}

// Sends what is buffered unless the stream was flushed; nobody is left to hear of a failure.
FilteredOutputStream::~FilteredOutputStream() {
  if (!closed_ && filter_ != nullptr && IsSetUp()) {
    closed_ = true;
    if (buffered_ > 0) WriteRecord();
  }
  ProcessHeap::Free(chunk_);
  filter_.reset();
  if (ownsNext_) delete next_;
}

// Buffers the bytes, sending a record each time the chunk is full.
Result FilteredOutputStream::Write(const void* bytes, uint64_t length, uint64_t& written) {
  if (!IsSetUp()) return Result::Code(18);
  if (closed_) return Result::Code(17);
  written = 0;
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (written < length) {
    const uint64_t room = chunkSize_ - buffered_;
    const uint64_t left = length - written;
    const uint64_t count = left < room ? left : room;
    if (count > 0) std::memcpy(chunk_ + buffered_, in + written, static_cast<size_t>(count));
    buffered_ += count;
    written += count;
    // A full chunk goes out at once; after a failure it stays full and is tried again.
    if (buffered_ == chunkSize_) {
      Result r = WriteRecord();
      if (!r.IsOk()) return r;
    }
  }
  return Result::Ok();
}

// Filters the buffered chunk and writes it as one record.
Result FilteredOutputStream::WriteRecord() {
  if (buffered_ >= kMaxRecordLength) return Result::Code(7);
  const uint8_t* filtered = nullptr;
  uint64_t filteredLength = 0;
  Result r = filter_->Filter(chunk_, buffered_, filtered, filteredLength);
  if (!r.IsOk()) return r;
  if (filteredLength >= kMaxRecordLength) return Result::Code(7);
  uint8_t header[8];
  PutU32(header, buffered_);
  PutU32(header + 4, filteredLength);
  r = WriteAll(header, 4);
  if (r.IsOk()) r = WriteAll(header + 4, 4);
  // A fixed buffer refuses a write of nothing, so an empty filter output is not written.
  if (r.IsOk() && filteredLength > 0) r = WriteAll(filtered, filteredLength);
  if (!r.IsOk()) return r;
  total_ += buffered_;
  buffered_ = 0;
  return Result::Ok();
}

// One write to the next stream that must take every byte.
Result FilteredOutputStream::WriteAll(const void* bytes, uint64_t length) {
  uint64_t written = 0;
  Result r = next_->Write(bytes, length, written);
  if (!r.IsOk()) return r;
  if (written != length) return Result::Code(11);
  return r;
}

// The plain bytes sent in records.
Result FilteredOutputStream::GetSize(uint64_t& size) {
  if (!IsSetUp()) return Result::Code(18);
  size = total_;
  return Result::Ok();
}

// Sends the last chunk and closes the stream, even when that record fails.
Result FilteredOutputStream::Flush() {
  if (!IsSetUp()) return Result::Code(18);
  if (closed_) return Result::Code(17);
  closed_ = true;
  if (buffered_ > 0) return WriteRecord();
  return Result::Ok();
}

}  // namespace CX::IO
