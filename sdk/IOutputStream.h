#pragma once
#include <cstdint>

#include "platform/Handle.h"
#include "sdk/IInterface.h"

namespace Z::IO {

// The kit's writable byte stream, with bare statuses (the foundation's streams carry results).
class IOutputStream : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IO.IOutputStream";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual bool IsOpen() = 0;
  // A short count is success.
  virtual uint32_t Write(const void* bytes, uint64_t length, uint64_t& written) = 0;
  virtual uint32_t GetSize(uint64_t& size) = 0;
  virtual uint32_t Flush() = 0;
  // The file handle behind the stream, or null.
  virtual Platform::HANDLE GetHandle() = 0;
};

}  // namespace Z::IO
