#pragma once
// The interface that the test plug-in's class offers; the tests and the plug-in share it as a
// host and a plug-in share the kit's headers.
#include <cstdint>

#include "sdk/IInterface.h"

namespace ZTest {

class IGreeter : public Z::IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.TestPlugin.IGreeter";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual const char* Greet() = 0;
  // Whether the plug-in's own call of "Z_GetObject" reached the plug-in's entry, not the kit's.
  virtual bool ServesItself() = 0;
  // The plug-in's own live-object byte counter.
  virtual int32_t LiveObjectBytes() = 0;
};

}  // namespace ZTest
