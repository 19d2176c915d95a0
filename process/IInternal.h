#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IInterface.h"

namespace Z::Process {

// What the kit itself keeps about a process outside its properties: the content key of the
// policy block the driver last accepted, and the image path in DOS and in NT form.
class IInternal : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IInternal";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The content key; 0 while the driver holds no block of this process. Always 0.
  virtual uint32_t SetValue(uint32_t value) = 0;
  virtual uint32_t GetValue() = 0;
  // The DOS path. The text is copied; the pointer handed out lives until the next set.
  virtual void SetFirstString(const WChar* text) = 0;
  virtual const WChar* GetFirstString() = 0;
  // The NT path, kept the same way.
  virtual void SetSecondString(const WChar* text) = 0;
  virtual const WChar* GetSecondString() = 0;
};

}  // namespace Z::Process
