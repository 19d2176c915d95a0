#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "sdk/IInterface.h"

namespace Z::IO {

// The kit's readable byte stream, with bare statuses (the foundation's streams carry results).
class IInputStream : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IO.IInputStream";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual bool IsOpen() = 0;
  // A short count is success; 4 when nothing is left.
  virtual uint32_t Read(void* buffer, uint64_t length, uint64_t& read) = 0;
  virtual bool IsEOF() = 0;
  virtual uint32_t GetSize(uint64_t& size) = 0;
  virtual uint32_t GetPosition(uint64_t& offset) = 0;
  // An absolute offset from the start.
  virtual uint32_t Seek(uint64_t offset) = 0;
  // The file handle behind the stream, or null.
  virtual Platform::HANDLE GetHandle() = 0;
};

}  // namespace Z::IO
