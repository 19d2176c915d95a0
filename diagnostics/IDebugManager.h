#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z::Policy {
class IAllRules;
}  // namespace Z::Policy
namespace Z::QB::ProcessPolicies {
class Writer;
}  // namespace Z::QB::ProcessPolicies

namespace Z::QB {
struct DriverRecord;
}  // namespace Z::QB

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
  // The hub decided a filter: the record with its verdicts written back, the filter flags on
  // entry and on return, and the entry time in microseconds since 1601. A hook that does not
  // record operations keeps this body.
  virtual uint32_t OnFilter(const QB::DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                            bool lowPriority, uint64_t flagsIn, uint64_t flagsOut, uint64_t entryTime) {
    (void)record, (void)size, (void)blocking, (void)threadIndex, (void)lowPriority, (void)flagsIn, (void)flagsOut,
        (void)entryTime;
    return 0;
  }
  // A notification has reached the hub, before anything else is done with it.
  virtual uint32_t OnNotification(const QB::DriverRecord* record, uint64_t size, uint32_t threadIndex) {
    (void)record, (void)size, (void)threadIndex;
    return 0;
  }
  // The hub's rule provider is about to send a process's policy block (the content keys of the
  // block the driver holds, 0 for none, and of this one); the writer and block belong to the
  // call. A hook that does not look at blocks keeps this body.
  virtual uint32_t OnProcessPolicies(IObject* process, uint32_t oldKey, uint32_t newKey,
                                     const QB::ProcessPolicies::Writer* writer, const void* block, uint64_t size) {
    (void)process, (void)oldKey, (void)newKey, (void)writer, (void)block, (void)size;
    return 0;
  }
};

}  // namespace Z::Debug
