#pragma once
#include <cstdint>

#include "cx/WideString.h"

namespace Z::QB {

// One entry of the filter road's verdict table: the verdict the kit holds for one action of an
// operation while it decides, and who gave it. The table lives on the deciding thread.
struct VerdictSlot {
  uint64_t ActionID = 0;
  uint32_t VerdictResult = 0;      // 0 none, 1 allow, 2 deny
  uint32_t VerdictResultType = 0;  // 1 rule condition, 2 handler or interceptor of the kit
  uint32_t Mode = 0;               // 1 test, 2 production
  uint64_t ConditionID = 0;
  String DecidingName;  // the handler or interceptor that gave the verdict; empty for a rule
  bool Decided = false;
};

// The table's room, which every list of verdicts taken from a record shares.
inline constexpr uint32_t kVerdictSlots = 10;

}  // namespace Z::QB
