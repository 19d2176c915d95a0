#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "values/IValue.h"

namespace Z {

// Turns text from a stream into a value tree.
class IValueReader : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IValueReader";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The target is changed in place as the text is read, so a failed read leaves a part.
  virtual uint32_t Read(IValue* target, IO::IInputStream* stream) = 0;
};

}  // namespace Z
