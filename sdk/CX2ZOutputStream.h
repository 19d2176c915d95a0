#pragma once
#include "cx/IOutputStream.h"
#include "sdk/IOutputStream.h"

namespace Z::IO {

// A foundation output stream seen as a kit stream, for the span of a call. There is no object
// behind it: it answers its interface's id, and its reference counts change nothing (the kit
// never calls them). Foundation failures become 11 (write) and 23 (size, flush); without a
// foundation stream every status is 18.
class CX2ZOutputStream final : public Z::IO::IOutputStream {
 public:
  explicit CX2ZOutputStream(CX::IO::IOutputStream* stream = nullptr) : stream_(stream) {}
  ~CX2ZOutputStream() override = default;

  bool IsOpen() override { return stream_ != nullptr && stream_->IsOpen(); }
  uint32_t Write(const void* bytes, uint64_t length, uint64_t& written) override;
  uint32_t GetSize(uint64_t& size) override;
  uint32_t Flush() override;
  Platform::HANDLE GetHandle() override { return nullptr; }

 private:
  CX::IO::IOutputStream* stream_;
};

}  // namespace Z::IO
