#pragma once
#include <cstdint>

#include "sdk/IInterface.h"

namespace Z::QB {

class IOperation;

// Sees filter operations, the ones that wait for a verdict. `name` is the condition's filter
// name, `customName` the name under which the handler was found; the verdict result and state
// start at 0, the filter flags at the word the answer carries so far.
class IFilterHandler : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.QB.IFilterHandler";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  virtual uint32_t OnFilter(const char* customName, const char* name, IOperation* operation,
                            bool blocking, uint32_t threadIndex, bool lowPriority,
                            uint64_t conditionId, uint64_t conditionActions, uint32_t conditionMode,
                            uint32_t* verdictResult, uint32_t* verdictState,
                            uint64_t* filterFlags) = 0;
};

}  // namespace Z::QB
