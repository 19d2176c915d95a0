#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {

// A source of file properties. Callers hand every provider the same owner in turn (the image
// object under examination, which offers "Z.Props.Props" and "Z.Image.IImage") and go on to the
// next whatever one answers. A provider adds only what the collection lacks with the type it
// must have, and flags (1) what the property cache is to keep.
class IPropsProvider : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Props.IPropsProvider";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // `context` goes unchanged to the props supervisors; the kit's own callers pass null.
  virtual uint32_t GetProps(IObject* owner, void* context) = 0;
};

}  // namespace Z::Props
