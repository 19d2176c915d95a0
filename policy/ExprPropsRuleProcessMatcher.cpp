/*
 * Decides whether a process fits a rule by running the rule's compiled expression with five
 * function objects. Start takes two services and then makes the functions, Compile and Match list
 * them in a table, and Stop empties all these fields again. The tables differ in one argument: for
 * a run, the property function also gets the caller's ancestor tree.
 */
#include "policy/ExprPropsRuleProcessMatcher.h"

#include "cx/Logger.h"
#include "expr/CastFunction.h"
#include "expr/EnvVarsFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/PropsFunction.h"
#include "expr/StaticEnvVarsFunction.h"
#include "paths/IEnvVars.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace Z::Policy {
namespace {

const SDK::ClassRegistration kRegistration{ExprPropsRuleProcessMatcher::kClassId,
                                           &ExprPropsRuleProcessMatcher::Factory};

using ExprMatch::ReleaseInto;

}  // namespace

ExprPropsRuleProcessMatcher::~ExprPropsRuleProcessMatcher() {
  // The functions were created with the environment, so they are released before it is destroyed.
  // After an earlier Stop the fields are null and this does nothing.
  Stop();
  Nano::Environment::Destroy(environment_);
}

uint32_t ExprPropsRuleProcessMatcher::Start() {
  IObjectManager* manager = GetOwner();
  // A null manager leaves the field null as well, so the check below also keeps the later
  // GetInterface call from a null manager.
  processManager_ = manager != nullptr ? manager->GetInterface(kProcessManagerId) : nullptr;
  if (processManager_ == nullptr) {
    CX_LOG(CX::Log::kError, kClassId, "Failed to get interface '{1}'", kProcessManagerId);
    Stop();
    return 3;
  }
  envVars_ = GetInterface<Paths::IEnvVars>(manager);
  if (envVars_ == nullptr) {
    CX_LOG(CX::Log::kError, kClassId, "Failed to get interface '{1}'", Paths::IEnvVars::kInterfaceId);
    Stop();
    return 3;
  }
  if (environment_ == nullptr) {
    Stop();
    return 23;
  }
  // Each function is made only if the one before it exists, so testing the last covers all five.
  // If intersect_ cannot be made, props_ stays null, Stop releases the first three and Start gives
  // 22. This needs the fields to be null on entry, as the constructor and Stop leave them.
  cast_ = Expr::CastFunction::Create(environment_);
  if (cast_ != nullptr) envVarsFunction_ = Expr::EnvVarsFunction::Create(environment_, envVars_);
  if (envVarsFunction_ != nullptr) staticEnvVars_ = Expr::StaticEnvVarsFunction::Create(environment_, envVars_);
  if (staticEnvVars_ != nullptr) intersect_ = Expr::IntersectFunction::Create(environment_);
  if (intersect_ != nullptr) props_ = Expr::PropsFunction::Create(environment_);
  if (props_ == nullptr) {
    Stop();
    return 22;
  }
  return 0;
}

uint32_t ExprPropsRuleProcessMatcher::Stop() {
  // The functions hold the service without a reference: they go first.
  ReleaseInto(props_);
  ReleaseInto(intersect_);
  ReleaseInto(staticEnvVars_);
  // Compiled "env" calls refer to this object, so no form holding one may run once it is gone.
  ReleaseInto(envVarsFunction_);
  ReleaseInto(cast_);
  ReleaseInto(envVars_);
  ReleaseInto(processManager_);
  return 0;
}

uint32_t ExprPropsRuleProcessMatcher::Compile(IValue* processMatch, IProcessMatchData** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  const Expr::FunctionEntry all[] = {
      {cast_, 0}, {envVarsFunction_, 0}, {staticEnvVars_, 0}, {intersect_, 0}, {props_, 0}};
  Expr::FunctionEntry entries[std::size(all)];
  const Expr::CompileEnv table{environment_, entries, ExprMatch::Present(all, entries)};
  return ProcessMatchData::Compile(kClassId, table, processMatch, out);
}

uint32_t ExprPropsRuleProcessMatcher::Match(IObject* process, Props::ITree* ancestors, IValue* processMatch,
                                            IProcessMatchData* compiled, bool* matches) {
  if (matches == nullptr) return 16;
  // The process's own properties are asked for only as a check that it is a process.
  Props::IProps* props = Z::QueryInterface<Props::IProps>(process);
  // *matches is not written here, so a caller must look at the status first.
  if (props == nullptr) return 16;
  // The tree is passed as an integer for this run alone, and a null tree becomes 0.
  const Expr::FunctionEntry all[] = {{cast_, 0},
                                     {envVarsFunction_, 0},
                                     {staticEnvVars_, 0},
                                     {intersect_, 0},
                                     {props_, reinterpret_cast<uintptr_t>(ancestors)}};
  Expr::FunctionEntry entries[std::size(all)];
  const Expr::RunContext table{environment_, entries, ExprMatch::Present(all, entries)};
  const uint32_t status = ExprMatch::MatchWith(this, processMatch, compiled, table, matches);
  props->Release();
  return status;
}

}  // namespace Z::Policy
