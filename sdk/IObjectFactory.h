#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {

// Makes objects of the classes it knows by class id. The object manager asks every factory it
// holds for its ids and then makes those classes through it.
class IObjectFactory : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IObjectFactory";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint64_t GetCount() = 0;
  // The class id at that place in the factory's order, or null past the end.
  virtual const char* GetName(uint64_t index) = 0;
  // A new object, not aggregated, holding one reference; null for an unknown id.
  virtual IObject* Create(const char* classId) = 0;
};

}  // namespace Z
