#pragma once
#include <cstdint>

#include "cx/Result.h"

namespace CX::IO {

// A readable byte stream of the foundation library. Read reports the end of the data with
// code 4, possibly together with a non-zero count; readers that loop take 4 as the end and
// consult IsEOF.
class IInputStream {
 public:
  virtual ~IInputStream() = default;
  virtual Result Read(void* buffer, uint64_t length, uint64_t& read) = 0;
  // An absolute offset from the start.
  virtual Result Seek(uint64_t offset) = 0;
  virtual Result GetPosition(uint64_t& offset) = 0;
  virtual Result GetSize(uint64_t& size) = 0;
  virtual bool IsEOF() = 0;
  virtual bool IsOpen() = 0;
  // The file path of a file stream, "" for a stream without a name.
  virtual const char* GetName() = 0;
};

}  // namespace CX::IO
