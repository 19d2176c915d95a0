#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// Takes a component's "config" object after the start.
class IConfigUpdater : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IConfigUpdater";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t UpdateConfig(IValue* config) = 0;
};

}  // namespace Z::Policy
