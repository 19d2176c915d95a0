#pragma once
#include <cstdint>

namespace Z::Policy {

// An allow/deny list's default verdict, and the verdict results it answers.
enum Verdict : uint32_t {
  kVerdictNotSet = 0,
  kVerdictAllow = 1,
  kVerdictDeny = 2,
};

// What an allow/deny list hands to the walk of its own rules over one process or image: its
// default, and the outcome so far, which the deciding rule of each layer writes again.
struct WBListRequest {
  uint32_t defaultVerdict;
  // Of the deciding rule; production until one decides.
  uint32_t mode;
  bool deny;
};

}  // namespace Z::Policy
