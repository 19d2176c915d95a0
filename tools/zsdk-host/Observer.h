// The host's eyes on the verdict road: its filter handler, which denies what its rule sends it;
// its handler of the hub's operation events, which name who decided; and the debug hook
// "Z.Debug.IManager", which the kit leaves to hosts: through it the host records the session
// into the session recorder and learns of the policy blocks the kit sends the driver.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/IDebugManager.h"
#include "diagnostics/ITimeTravel.h"
#include "hub/IFilterHandler.h"
#include "hub/IOperation.h"
#include "sdk/HostObject.h"
#include "sdk/IEventHandler.h"

namespace DemoHost {

// How an operation event names an operation: what it is and whose, the same in the run that
// recorded it and in its replay.
std::string OperationKey(Z::QB::IOperation* operation);

// One verdict item of an operation as the hub decided it, with the names it gave the decider.
struct Decision {
  uint64_t action = 0;
  uint32_t result = 0;  // 0 none, 1 allow, 2 deny
  uint32_t type = 0;    // 1 a rule condition, 2 a handler or interceptor
  uint32_t mode = 0;    // 1 test, 2 production
  uint64_t condition = 0;
  std::string rule;      // the condition's rule, empty without a condition
  std::string category;  // and its category
  std::string decider;   // the handler or interceptor, empty when a rule decided
};

// One operation event: its name and verdict items.
struct Seen {
  std::string event;
  std::vector<Decision> verdicts;
};

// The policy block the kit last sent the driver for a process.
struct Block {
  uint64_t size = 0;
  uint32_t key = 0;
  unsigned sent = 0;
};

// Filter requests and notifications the hub handed the debug hook; of them the ones recorded,
// and the policies recorded as the kit applied them.
struct Counts {
  unsigned filters = 0;
  unsigned notifications = 0;
  unsigned recorded = 0;
  unsigned policies = 0;
};

class Observer final : public Z::HostObject<Observer, Z::Debug::IManager, Z::QB::IFilterHandler, Z::Events::IHandler> {
 public:
  static constexpr const char* kClassId = "Demo.Observer";
  // The filter name of the host's rule; the handler denies what it is asked about.
  static constexpr const char* kFilterName = "demo.protected";

  // From now on the session goes into this recorder (one reference taken); null ends that.
  void RecordInto(Z::Debug::ITimeTravel* recorder);

  // IFilterHandler
  uint32_t OnFilter(const char* customName, const char* name, Z::QB::IOperation* operation, bool blocking,
                    uint32_t threadIndex, bool lowPriority, uint64_t conditionId, uint64_t conditionActions,
                    uint32_t conditionMode, uint32_t* verdictResult, uint32_t* verdictState,
                    uint64_t* filterFlags) override;
  // IHandler: operation events.
  uint32_t OnEvent(Z::IObject* event) override;
  // IManager
  uint32_t NotifyApplyRules(Z::Policy::IAllRules* rules) override;
  uint32_t OnProcessRecord(Z::IObject*) override { return 0; }
  uint32_t OnProcessWritten(Z::IObject*) override { return 0; }
  uint32_t OnFilter(const Z::QB::DriverRecord* record, uint64_t size, bool blocking, uint32_t threadIndex,
                    bool lowPriority, uint64_t flagsIn, uint64_t flagsOut, uint64_t entryTime) override;
  uint32_t OnNotification(const Z::QB::DriverRecord* record, uint64_t size, uint32_t threadIndex) override;
  uint32_t OnProcessPolicies(Z::IObject* process, uint32_t oldKey, uint32_t newKey,
                             const Z::QB::ProcessPolicies::Writer* writer, const void* block, uint64_t size) override;

  // What it saw, by operation key; the last event of a key wins.
  std::map<std::string, Seen> Events();
  // The operation keys its filter handler was asked about, in order.
  std::vector<std::string> Asked();
  std::map<uint32_t, Block> Blocks();
  Counts Counted();

 private:
  friend class Z::HostObject<Observer, Z::Debug::IManager, Z::QB::IFilterHandler, Z::Events::IHandler>;
  ~Observer() override;
  uint32_t Record(const Z::QB::DriverRecord* record, uint64_t size, uint32_t threadIndex, bool isFilter, bool blocking,
                  bool lowPriority, uint64_t flagsIn, uint64_t flagsOut, uint64_t time);

  std::mutex mutex_;
  Z::Debug::ITimeTravel* recorder_ = nullptr;
  std::map<std::string, Seen> events_;
  std::vector<std::string> asked_;
  std::map<uint32_t, Block> blocks_;
  Counts counts_;
};

}  // namespace DemoHost
