#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Policy {
class IAllRules;
}  // namespace Z::Policy

namespace Z::Debug {

// A hook for a diagnostic plug-in or a host: no component of the kit offers it. Components
// that report to it look it up when they start and call it only when one is there; what it
// answers is not used.
class IManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Debug.IManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The policy store is about to apply the whole policy.
  virtual uint32_t NotifyApplyRules(Policy::IAllRules* rules) = 0;
  // The process manager made the record of a started process (its object, no reference).
  virtual uint32_t OnProcessRecord(IObject* process) = 0;
  // An exclusive hold on a process's record is about to end: what the holder changed is in
  // place.
  virtual uint32_t OnProcessWritten(IObject* process) = 0;
};

}  // namespace Z::Debug
