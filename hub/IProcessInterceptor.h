#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObject.h"

namespace Z::QB {
class IOperation;
}

namespace Z::Process {

// Hears of every process start, with a say in its verdict, and of every process stop. The
// running mode, verdict and state are shared along the interceptors of one start; `image` is
// the new process's object, lent for the call.
class IInterceptor : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IInterceptor";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t OnProcessStart(QB::IOperation* operation, IObject* image, bool blocking,
                                  uint32_t* mode, uint32_t* verdictResult, uint32_t* verdictState,
                                  bool* triggerLog, bool* triggerEvent) = 0;
  virtual uint32_t OnProcessStop(uint32_t processId) = 0;
};

}  // namespace Z::Process
