#pragma once
#include <cstdint>

#include "hub/NanoEnvironment.h"
#include "policy/ExprMatch.h"
#include "policy/IRuleProcessMatcher.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Expr {
class IFunction;
}  // namespace Z::Expr

namespace Z::Paths {
class IEnvVars;
}  // namespace Z::Paths

namespace Z::Policy {

// Matches rules against the properties of a process and of its ancestors: expressions read
// them ("prop", "prop_exists", "prop_parents_count", "propchainmatch") with casts, the
// intersect functions, "env" and "senv". A process object without properties never matches
// (16). Compiled forms of "env" calls refer to this matcher's own environment function, so they
// run only with the matcher that made them.
class ExprPropsRuleProcessMatcher final
    : public Object<ExprPropsRuleProcessMatcher, IPlugin, IRuleProcessMatcher> {
 public:
  static constexpr const char* kClassId = "Z.Policy.ExprPropsRuleProcessMatcher";
  static constexpr const char* kDataClassId = "Z.Policy.ExprPropsRuleProcessMatcher.ProcessMatchData";
  // Held from start to stop and not otherwise used.
  static constexpr const char* kProcessManagerId = "Z.Process.IManager";
  using ProcessMatchData = ExprMatch::Data<ExprPropsRuleProcessMatcher>;

  // Takes the process manager and the environment-variable service from the object manager
  // and makes the function objects; 3 for a missing service (logged), 23 without an
  // environment, 22 for a function object that cannot be made; it stops itself on a failure.
  uint32_t Start() override;
  // Releases the function objects, then the services. 0.
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override { return 0; }

  uint32_t Compile(IValue* processMatch, IProcessMatchData** out) override;
  uint32_t Match(IObject* process, Props::ITree* ancestors, IValue* processMatch, IProcessMatchData* compiled,
                 bool* matches) override;

  Nano::Environment* Environment() const { return environment_; }

 private:
  friend class Object<ExprPropsRuleProcessMatcher, IPlugin, IRuleProcessMatcher>;
  ExprPropsRuleProcessMatcher() : environment_(Nano::Environment::Create()) {}
  ~ExprPropsRuleProcessMatcher() override;

  IInterface* processManager_ = nullptr;
  Paths::IEnvVars* envVars_ = nullptr;
  Nano::Environment* environment_;
  Expr::IFunction* intersect_ = nullptr;
  Expr::IFunction* props_ = nullptr;
  Expr::IFunction* cast_ = nullptr;
  Expr::IFunction* envVarsFunction_ = nullptr;
  Expr::IFunction* staticEnvVars_ = nullptr;
};

}  // namespace Z::Policy
