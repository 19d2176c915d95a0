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
class IPaths;
class IShortNames;
class IVolumeDesignators;
}  // namespace Z::Paths

namespace Z::Policy {

// Matches rules against the start of a process as the driver reported it: expressions read the
// start record's values ("oprval", "oprval_count"), with casts and the compile-time path and
// environment functions ("path", "dos2nt" ..., "senv"). A process object without start
// information never matches (16).
class ExprStartRuleProcessMatcher final
    : public Object<ExprStartRuleProcessMatcher, IPlugin, IRuleProcessMatcher> {
 public:
  static constexpr const char* kClassId = "Z.Policy.ExprStartRuleProcessMatcher";
  static constexpr const char* kDataClassId = "Z.Policy.ExprStartRuleProcessMatcher.ProcessMatchData";
  using ProcessMatchData = ExprMatch::Data<ExprStartRuleProcessMatcher>;

  // Takes the volume designators, the environment-variable, path and short-name services from
  // the object manager and makes the function objects; on a failure it logs, stops and answers
  // 23 (3 for a missing service).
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
  friend class Object<ExprStartRuleProcessMatcher, IPlugin, IRuleProcessMatcher>;
  ExprStartRuleProcessMatcher() : environment_(Nano::Environment::Create()) {}
  ~ExprStartRuleProcessMatcher() override;

  uint32_t Fail(uint32_t status, const char* message, const char* argument = nullptr);

  Paths::IVolumeDesignators* volumeDesignators_ = nullptr;
  Nano::Environment* environment_;
  Paths::IEnvVars* envVars_ = nullptr;
  Paths::IPaths* paths_ = nullptr;
  Paths::IShortNames* shortNames_ = nullptr;
  Expr::IFunction* cast_ = nullptr;
  Expr::IFunction* staticEnvVars_ = nullptr;
  Expr::IFunction* operation_ = nullptr;
  Expr::IFunction* zpath_ = nullptr;
};

}  // namespace Z::Policy
