#pragma once
#include "cx/IInputStream.h"
#include "sdk/IInputStream.h"

namespace Z::IO {

// A foundation input stream seen as a kit stream, for the span of a call. There is no object
// behind it: it answers its interface's id, and its reference counts change nothing (the kit
// never calls them). Foundation failures become 12 (read, the end of the data included) and 23
// (size, position, seek); without a foundation stream every status is 18.
class CX2ZInputStream final : public Z::IO::IInputStream {
 public:
  explicit CX2ZInputStream(CX::IO::IInputStream* stream = nullptr) : stream_(stream) {}
  ~CX2ZInputStream() override = default;

  bool IsOpen() override { return stream_ != nullptr && stream_->IsOpen(); }
  uint32_t Read(void* buffer, uint64_t length, uint64_t& read) override;
  bool IsEOF() override { return stream_ == nullptr || stream_->IsEOF(); }
  uint32_t GetSize(uint64_t& size) override;
  uint32_t GetPosition(uint64_t& offset) override;
  uint32_t Seek(uint64_t offset) override;
  Platform::HANDLE GetHandle() override { return nullptr; }

 private:
  CX::IO::IInputStream* stream_;
};

}  // namespace Z::IO
