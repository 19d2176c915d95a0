#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// Takes a component's "config" object after the start. 0 accepts it; anything else refuses
// it. The value is the caller's and lives only during the call: read what is needed (under
// the component's own lock) and keep no reference. Called with the configuration store's
// dispatch lock held, so it must not call the store's SetConfigs or LoadFromFile.
class IConfigUpdater : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IConfigUpdater";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t UpdateConfig(const IValue* config) = 0;
};

}  // namespace Z::Policy
