#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Props {
class Tree;
}  // namespace Z::Props

namespace Z::Process {

// The process manager as the operation hub and the SDK use it.
class IInternalManager : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IInternalManager";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t AddProcess(IObject* process, bool driverWaits, int64_t startTime) = 0;
  virtual uint32_t RemoveProcess(const char* puid) = 0;
  virtual uint32_t ResolveParentPuid(IObject* object) = 0;
  virtual uint32_t ForEachProcessLocked(bool first, bool second, bool policyStoreLocked) = 0;
  virtual uint32_t EvaluateAncestry(bool start, IObject* object, uint32_t parentPid, int64_t startTime,
                                    bool first, bool second) = 0;
  // Drops, with their clean-up calls, the custom data that this owner left on every process.
  virtual uint32_t RemoveCustomDataOfOwner(const char* owner) = 0;
  virtual uint32_t GetTreeByPuid(const char* puid, Props::Tree** tree) = 0;
};

}  // namespace Z::Process
