#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::Process {

// The process manager's public interface, as far as the kit uses it so far: the manager-wide
// rules dump mode, which every process's rule store consults when it applies its rules (a
// store whose own mode is 0 writes its rules to the log when this mode is 2). The manager's
// record look-ups and property operations come before these two when the manager is built.
class IManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // Nothing in the kit sets it; a host does. 0.
  virtual uint32_t SetU32Setting(uint32_t mode) = 0;
  // 0 until set.
  virtual uint32_t GetU32Setting() = 0;
};

}  // namespace Z::Process
