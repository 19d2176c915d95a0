#pragma once
#include "cx/IOutputStream.h"
#include "sdk/IOutputStream.h"

namespace Z::IO {

// A kit output stream seen as a foundation stream, for the span of a call. It takes no
// reference; the caller keeps the kit stream alive. Kit failures become 11 (write) and 23
// (size, flush) with an empty message; without a kit stream every operation gives 18.
class Z2CXOutputStream final : public CX::IO::IOutputStream {
 public:
  explicit Z2CXOutputStream(Z::IO::IOutputStream* stream) : stream_(stream) {}

  CX::Result Write(const void* bytes, uint64_t length, uint64_t& written) override;
  CX::Result GetSize(uint64_t& size) override;
  bool IsOpen() override { return stream_ != nullptr && stream_->IsOpen(); }
  const char* GetName() override { return ""; }
  CX::Result Flush() override;

 private:
  Z::IO::IOutputStream* stream_;
};

}  // namespace Z::IO
