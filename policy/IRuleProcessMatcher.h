#pragma once
#include <cstdint>

#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Props {
class ITree;
}  // namespace Z::Props

namespace Z::Policy {

// Says which processes a rule applies to. A rule store compiles the rule's "process_match"
// object once, when it stores the rule, keeps the compiled form with the rule, and hands it
// back to the same matcher for each process it evaluates. Stores find matchers by object name
// (their class id) at each use.
class IRuleProcessMatcher : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Policy.IRuleProcessMatcher";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  // The compiled form: opaque to the stores, meaningful only to the matcher that made it.
  class IProcessMatchData : public IInterface {
   public:
    static constexpr const char* kInterfaceId = "Z.Policy.IRuleProcessMatcher.IProcessMatchData";
    const char* GetInterfaceId() const override { return kInterfaceId; }
  };

  // Sets *out to null, then to a new compiled form with one reference. 0 or a status that
  // refuses the rule.
  virtual uint32_t Compile(IValue* processMatch, IProcessMatchData** out) = 0;
  // Does the rule apply to the process (its object and its ancestors' properties)? With 0,
  // *matches holds the answer; a failing status is no answer at all. Without a compiled form
  // the process match is compiled for this call alone. Safe on many threads at once.
  virtual uint32_t Match(IObject* process, Props::ITree* ancestors, IValue* processMatch,
                         IProcessMatchData* compiled, bool* matches) = 0;
};

}  // namespace Z::Policy
