/*
 * Decides whether a starting process fits a rule by running the rule's compiled expression over
 * the driver's start record. Start takes four services and then makes four functions, leaving
 * through Fail at the first one missing. Compile offers all four functions, while Match offers
 * only the cast and operation functions and gives the latter the bounds of the record.
 */
#include "policy/ExprStartRuleProcessMatcher.h"

#include "cx/Logger.h"
#include "expr/CastFunction.h"
#include "expr/OperationFunction.h"
#include "expr/StaticEnvVarsFunction.h"
#include "expr/ZPathFunction.h"
#include "hub/DriverRecord.h"
#include "hub/IProcessStartInfo.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "paths/IShortNames.h"
#include "paths/IVolumeDesignators.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"

namespace Z::Policy {
namespace {

const SDK::ClassRegistration kRegistration{ExprStartRuleProcessMatcher::kClassId,
                                           &ExprStartRuleProcessMatcher::Factory};

using ExprMatch::ReleaseInto;

}  // namespace

ExprStartRuleProcessMatcher::~ExprStartRuleProcessMatcher() {
  // Releases the functions while the environment they were created with still exists.
  Stop();
  Nano::Environment::Destroy(environment_);
}

// Logs, releases whatever Start has gathered so far and hands the status back, so that a step can
// end Start with one return. If the zpath function cannot be made, the cast function and all four
// services are released and Start gives 23.
uint32_t ExprStartRuleProcessMatcher::Fail(uint32_t status, const char* message, const char* argument) {
  if (argument != nullptr) {
    CX_LOG(CX::Log::kError, kClassId, message, argument);
  } else {
    CX_LOG(CX::Log::kError, kClassId, message);
  }
  Stop();
  return status;
}

uint32_t ExprStartRuleProcessMatcher::Start() {
  IObjectManager* manager = GetOwner();
  // The test for a null manager is needed only here: without one this field stays null and Start
  // ends before the manager is used again.
  volumeDesignators_ = manager != nullptr ? GetInterface<Paths::IVolumeDesignators>(manager) : nullptr;
  if (volumeDesignators_ == nullptr) return Fail(23, "Failed to get volume designators interface");
  envVars_ = GetInterface<Paths::IEnvVars>(manager);
  if (envVars_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IEnvVars::kInterfaceId);
  paths_ = GetInterface<Paths::IPaths>(manager);
  if (paths_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IPaths::kInterfaceId);
  shortNames_ = GetInterface<Paths::IShortNames>(manager);
  if (shortNames_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IShortNames::kInterfaceId);
  // The environment is made by the constructor, not here, and outlives Stop, so a later Start uses
  // the same one.
  if (environment_ == nullptr) return Fail(23, "Failed to create nano environment");

  cast_ = Expr::CastFunction::Create(environment_);
  if (cast_ == nullptr) return Fail(23, "Failed to create cast function");
  zpath_ = Expr::ZPathFunction::Create(environment_, paths_, shortNames_);
  if (zpath_ == nullptr) return Fail(23, "Failed to create zpath function");
  operation_ = Expr::OperationFunction::Create(environment_);
  if (operation_ == nullptr) return Fail(23, "Failed to create operation function");
  staticEnvVars_ = Expr::StaticEnvVarsFunction::Create(environment_, envVars_);
  if (staticEnvVars_ == nullptr) return Fail(23, "Failed to create zstatic envvars function");
  return 0;
}

uint32_t ExprStartRuleProcessMatcher::Stop() {
  // The functions hold the services without references: they go first.
  ReleaseInto(cast_);
  ReleaseInto(zpath_);
  ReleaseInto(operation_);
  ReleaseInto(staticEnvVars_);
  ReleaseInto(shortNames_);
  ReleaseInto(paths_);
  ReleaseInto(envVars_);
  ReleaseInto(volumeDesignators_);
  return 0;
}

uint32_t ExprStartRuleProcessMatcher::Compile(IValue* processMatch, IProcessMatchData** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  // The path and static environment functions do their work during compilation and stand only in
  // this table. A function that is to be called during the run needs an entry in Match's table
  // too.
  const Expr::FunctionEntry all[] = {{cast_, 0}, {zpath_, 0}, {operation_, 0}, {staticEnvVars_, 0}};
  Expr::FunctionEntry entries[std::size(all)];
  const Expr::CompileEnv table{environment_, entries, ExprMatch::Present(all, entries)};
  return ProcessMatchData::Compile(kClassId, table, processMatch, out);
}

uint32_t ExprStartRuleProcessMatcher::Match(IObject* process, Props::ITree*, IValue* processMatch,
                                            IProcessMatchData* compiled, bool* matches) {
  if (matches == nullptr) return 16;
  QB::IProcessStartInfo* start = Z::QueryInterface<QB::IProcessStartInfo>(process);
  // Leaves *matches unwritten, so a caller must look at the status first.
  if (start == nullptr) return 16;
  QB::IOperation* operation = start->GetOperation();
  const QB::RecordBounds record{
      operation != nullptr ? static_cast<const uint8_t*>(operation->GetRecord()) : nullptr,
      operation != nullptr ? operation->GetRecordSize() : 0};
  // Points at a local, which is enough because the run ends before Match returns. Without an
  // operation, or with a null record, the function gets 0 instead of the address of empty bounds.
  const uintptr_t values = record.base != nullptr ? reinterpret_cast<uintptr_t>(&record) : 0;
  // Nothing else may reach the bytecode: the compile table offers no other run-time call.
  const Expr::FunctionEntry all[] = {{cast_, 0}, {operation_, values}};
  Expr::FunctionEntry entries[std::size(all)];
  const Expr::RunContext table{environment_, entries, ExprMatch::Present(all, entries)};
  // When compiled is null, this calls Compile above with its full table, and the form made lives
  // for this call only.
  const uint32_t status = ExprMatch::MatchWith(this, processMatch, compiled, table, matches);
  // Released only after the run, since the operation and its record were reached through it.
  start->Release();
  return status;
}

}  // namespace Z::Policy
