#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z::QB {
class IOperation;
}

namespace Z::DLL {

// Hears of every image load, with a say in its verdict, as process interceptors hear of
// starts; `image` is the loaded image's object, lent for the call.
class IInterceptor : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.DLL.IInterceptor";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t OnLoadDLL(QB::IOperation* operation, IObject* image, bool blocking,
                             uint32_t* mode, uint32_t* verdictResult, uint32_t* verdictState,
                             bool* triggerLog, bool* triggerEvent) = 0;
};

}  // namespace Z::DLL
