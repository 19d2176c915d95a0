#pragma once
// The dictionary of 16-bit property ids behind the binary form of properties. The property
// cache implements it and keeps the ids across runs; a blob means something only together with
// the dictionary that wrote it.
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Props {

class IIDs : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IIDs";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The id of a name, letter case aside; an unknown name gets one more than the largest id
  // held (1 for the first) and is stored. 0; 22 without memory; a failing store's status.
  virtual uint32_t GetID(const char* name, uint16_t* id) = 0;
  // The dictionary's own NUL-terminated copy of the name of an id, valid while the dictionary
  // lives. 0, or 3 when the id is not held.
  virtual uint32_t GetName(uint16_t id, const char** name) = 0;
};

}  // namespace Z::Props
