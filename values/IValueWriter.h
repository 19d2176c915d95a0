#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "values/IValue.h"

namespace Z {

// Turns a value tree into text on a stream.
class IValueWriter : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IValueWriter";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // `depth` TABs stand before the root container's brackets, one more per level inside.
  virtual uint32_t Write(const IValue* value, IO::IOutputStream* stream, uint64_t depth) = 0;
};

}  // namespace Z
