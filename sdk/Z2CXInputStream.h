#pragma once
#include "cx/IInputStream.h"
#include "sdk/IInputStream.h"

namespace Z::IO {

// A kit input stream seen as a foundation stream, for the span of a call. It takes no
// reference; the caller keeps the kit stream alive. Kit failures become 12 (read, the end of
// the data included) and 23 (position, seek, size) with an empty message; without a kit stream
// every operation gives 18.
class Z2CXInputStream final : public CX::IO::IInputStream {
 public:
  explicit Z2CXInputStream(Z::IO::IInputStream* stream) : stream_(stream) {}

  CX::Result Read(void* buffer, uint64_t length, uint64_t& read) override;
  CX::Result Seek(uint64_t offset) override;
  CX::Result GetPosition(uint64_t& offset) override;
  CX::Result GetSize(uint64_t& size) override;
  bool IsEOF() override { return stream_ == nullptr || stream_->IsEOF(); }
  bool IsOpen() override { return stream_ != nullptr && stream_->IsOpen(); }
  const char* GetName() override { return ""; }

 private:
  Z::IO::IInputStream* stream_;
};

}  // namespace Z::IO
