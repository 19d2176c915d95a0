#pragma once
#include "sdk/IInputStream.h"
#include "sdk/IInterface.h"
#include "sdk/IOutputStream.h"

namespace Z::IO {

// Opens the kit's file streams by path. Each answer holds one reference for the caller, or is
// null when the file cannot be opened (the stream has logged why).
class IStreamHelper : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IO.IStreamHelper";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // An existing file, for reading.
  virtual IInputStream* OpenInputStream(const char16_t* path) = 0;
  virtual IInputStream* OpenInputStream(const char* path) = 0;
  // A file created anew (emptied when it exists), for writing.
  virtual IOutputStream* OpenOutputStream(const char16_t* path) = 0;
  virtual IOutputStream* OpenOutputStream(const char* path) = 0;
};

}  // namespace Z::IO
