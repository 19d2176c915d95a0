#pragma once
#include <cstdint>

namespace Z::Policy {

// How a rule acts; documents spell the modes "disabled", "test" and "production". A disabled
// rule is never stored by an add.
enum RuleMode : uint32_t {
  kModeDisabled = 0,
  kModeTest = 1,
  kModeProduction = 2,
};

}  // namespace Z::Policy
