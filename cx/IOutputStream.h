#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::IO {

// A writable byte stream of the foundation library. Write may accept fewer bytes than asked
// and still succeed; callers that need every byte compare `written` with the length and treat
// a difference as code 11.
class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  virtual Result Write(const void* bytes, uint64_t length, uint64_t& written) = 0;
  virtual Result GetSize(uint64_t& size) = 0;
  virtual bool IsOpen() = 0;
  // The file path of a file stream, "" for a stream without a name.
  virtual const char* GetName() = 0;
  // Streams with nothing to flush keep this answer: code 19 without a message.
  virtual Result Flush() { return Result::Code(19); }
};

}  // namespace CX::IO
