#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z {

// The life cycle of a component. The SDK runs the phases over its plug-ins: PreStart, Start
// and PostStart in the order they were added, PreStop, Stop and PostStop in reverse; when a
// phase fails every plug-in hears Abort. A component with nothing to do in a phase returns 0.
class IPlugin : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.IPlugin";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t Start() = 0;
  virtual uint32_t Stop() = 0;
  virtual uint32_t PreStart() = 0;
  virtual uint32_t PostStart() = 0;
  virtual uint32_t PreStop() = 0;
  virtual uint32_t PostStop() = 0;
  // The failing status, the class id of the plug-in that failed and the phase number (1-6);
  // the result is ignored.
  virtual uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) = 0;

  // Set by the SDK after a successful Start, cleared after a successful Stop.
  bool Started() const { return started_; }
  void SetStarted(bool started) { started_ = started; }

 private:
  bool started_ = false;
};

}  // namespace Z
