#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::TrustLevels {

// Carries a trust level from a parent process to a child, as the host sees fit. The kit has
// no translator of its own: hosts supply them.
class ITranslator : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TrustLevels.ITranslator";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The result is not looked at.
  virtual uint32_t Translate(Props::IProps* parent, Props::IProps* child) = 0;
};

}  // namespace Z::TrustLevels
