#include "cx/FilteredInputStream.h"

#include <cstring>

namespace CX::IO {
namespace {

// A record length as it is stored.
uint64_t GetU32(const uint8_t* in) {
  return uint64_t{in[0]} | uint64_t{in[1]} << 8 | uint64_t{in[2]} << 16 | uint64_t{in[3]} << 24;
}

}  // namespace

// Destroys the filter, and the next stream when it is this stream's own.
FilteredInputStream::~FilteredInputStream() {
  filter_.reset();
  if (ownsNext_) delete next_;
}

// Hands out restored bytes, reading records until the length is met or the data ends.
Result FilteredInputStream::Read(void* buffer, uint64_t length, uint64_t& read) {
  read = 0;
  if (!IsOpen()) return Result::Ok();
  if (ended_) return Result::Code(4);
  auto* out = static_cast<uint8_t*>(buffer);
  while (read < length) {
    if (outputLeft_ == 0) {
      Result r = NextRecord();
      if (!r.IsOk()) return r;
      continue;
    }
    const uint64_t wanted = length - read;
    const uint64_t count = wanted < outputLeft_ ? wanted : outputLeft_;
    std::memcpy(out + read, output_, static_cast<size_t>(count));
    output_ += count;
    outputLeft_ -= count;
    read += count;
    total_ += count;
  }
  return Result::Ok();
}

// Reads one record and makes the filter's output of it current.
Result FilteredInputStream::NextRecord() {
  uint8_t header[4];
  uint64_t got = 0;
  Result r = next_->Read(header, 4, got);
  if (!r.IsOk() && r.code != 4) return r;
  // The clean end: nothing at all after the last record. Part of a header before the end is
  // a cut record, also when the next stream (a filtered one) reports it with code 4.
  if (r.code == 4 && got == 0) {
    ended_ = true;
    return r;
  }
  if (got != 4) return Result::Code(12);
  const uint64_t plainLength = GetU32(header);

  r = next_->Read(header, 4, got);
  if (r.code == 4 || (r.IsOk() && got != 4)) return Result::Code(12);
  if (!r.IsOk()) return r;
  const uint64_t filteredLength = GetU32(header);

  if (pool_.GetSize() < filteredLength) {
    r = pool_.Resize(filteredLength);
    if (!r.IsOk()) return r;
  }
  if (filteredLength > 0) {
    r = next_->Read(pool_.GetData(), filteredLength, got);
    if (!r.IsOk() && r.code != 4) return r;
    if (got != filteredLength) return Result::Code(12);
  }
  const uint8_t* output = nullptr;
  uint64_t outputLength = 0;
  r = filter_->Filter(pool_.GetData(), filteredLength, plainLength, output, outputLength);
  if (!r.IsOk()) return r;
  output_ = output;
  outputLeft_ = outputLength;
  return r;
}

// Filtered data cannot be sought.
Result FilteredInputStream::Seek(uint64_t) {
  if (!IsOpen()) return Result::Ok();
  return Result::Code(19);
}

// The plain bytes handed out so far.
Result FilteredInputStream::GetPosition(uint64_t& offset) {
  offset = total_;
  return Result::Ok();
}

// The plain bytes handed out so far; the whole size is not known before the end.
Result FilteredInputStream::GetSize(uint64_t& size) {
  size = total_;
  return Result::Ok();
}

// At the end once the current output is handed out and the next stream has ended.
bool FilteredInputStream::IsEOF() {
  if (!IsOpen()) return true;
  if (outputLeft_ > 0) return false;
  return next_->IsEOF();
}

}  // namespace CX::IO
