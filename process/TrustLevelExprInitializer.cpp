/*
 * Decides whether a process is at a trust level by running a compiled expression over its property
 * tree. Prepare builds the environment and the functions that the expression can call,
 * SetExpression keeps the text, and the first Evaluate compiles it after fetching the services it
 * needs from the object manager. Evaluations then share the bytecode and the function objects, and
 * only the tree differs from call to call.
 */
#include "process/TrustLevelExprInitializer.h"

#include <iterator>
#include <new>

#include "cx/Logger.h"
#include "expr/CastFunction.h"
#include "expr/EnvVarsFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/PropsFunction.h"
#include "expr/StaticEnvVarsFunction.h"
#include "hub/NanoEnvironment.h"
#include "paths/IEnvVars.h"
#include "policy/ExprMatch.h"
#include "process/IManager.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/SRWLockGuard.h"

namespace Z::TrustLevels {
namespace {

const SDK::ClassRegistration kRegistration{ExprInitializer::kClassId, &ExprInitializer::Factory};

using Policy::ExprMatch::ReleaseInto;

}  // namespace

ExprInitializer::~ExprInitializer() {
  FreeCode();
  text_.clear();
  ReleaseInto(envVars_);
  ReleaseInto(processManager_);
  ReleaseFunctions();
}

// The chain stops at the first failure, so the remaining pointers stay null. Both
// environment-variable functions start with a null service, because no object manager is at hand
// here; Compile attaches the real one.
uint32_t ExprInitializer::Prepare() {
  const char* failure = nullptr;
  environment_ = Nano::Environment::Create();
  if (environment_ == nullptr) {
    failure = "Failed to create environment";
  } else if ((cast_ = Expr::CastFunction::Create(environment_)) == nullptr) {
    failure = "Failed to create cast function";
  } else if ((envVarsFunction_ = Expr::EnvVarsFunction::Create(environment_, nullptr)) == nullptr) {
    failure = "Failed to create env vars function";
  } else if ((staticEnvVars_ = Expr::StaticEnvVarsFunction::Create(environment_, nullptr)) == nullptr) {
    failure = "Failed to create s env vars function";
  } else if ((intersect_ = Expr::IntersectFunction::Create(environment_)) == nullptr) {
    failure = "Failed to create intersect function";
  } else if ((props_ = Expr::PropsFunction::Create(environment_)) == nullptr) {
    failure = "Failed to create props function";
  }
  if (failure == nullptr) return 0;
  CX_LOG(CX::Log::kError, kTag, "{1}", failure);
  ReleaseFunctions();
  return 22;
}

uint32_t ExprInitializer::SetExpression(const char* text) {
  if (text == nullptr) return 16;
  try {
    // The text is copied, so the caller may free its own. Setting a text does not reset compiled_,
    // so one set after the first Evaluate would not be compiled.
    text_ = text;
  } catch (const std::bad_alloc&) {
    return 22;
  }
  return 0;
}

uint32_t ExprInitializer::Evaluate(IObjectManager* objects, Props::ITree* tree, bool* match) {
  if (levelId_ == 0) return 18;
  // Double-checked: once the flag is seen set, the acquire load also makes code_, codeSize_ and
  // compileStatus_ visible without the lock. Threads that arrive during the compile wait for the
  // lock and then find the flag set by the second test.
  if (!compiled_.load(std::memory_order_acquire)) {
    SRWExclusiveGuard guard(compileLock_);
    if (!compiled_.load(std::memory_order_relaxed)) {
      compileStatus_ = Compile(objects);
      // Set after a failure as well, so the compile is not tried again.
      compiled_.store(true, std::memory_order_release);
    }
  }
  if (compileStatus_ != 0) return compileStatus_;
  // Tested after the compile, so a kept compile failure is answered before 16, even for a null
  // match.
  if (match == nullptr) return 16;
  *match = false;
  // The same functions in the same order as in Compile. The tree travels in this call's own table,
  // not in the shared props function, so parallel evaluations do not see each other's process.
  const Expr::FunctionEntry entries[] = {{cast_, 0},
                                         {envVarsFunction_, 0},
                                         {staticEnvVars_, 0},
                                         {intersect_, 0},
                                         {props_, reinterpret_cast<uintptr_t>(tree)}};
  const Expr::RunContext table{environment_, entries, static_cast<uint16_t>(std::size(entries))};
  // A failing run only means that the process is not at this level.
  (void)Policy::ExprMatch::Run(code_, codeSize_, table, match);
  return 0;
}

// Every failure releases the functions, so a kept failure never leads to them again.
uint32_t ExprInitializer::Compile(IObjectManager* objects) {
  // Made through the class registry, not by the manager: there is nothing to compile with.
  if (environment_ == nullptr) return 18;
  processManager_ = GetInterface<Process::IManager>(objects);
  if (processManager_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Process::IManager::kInterfaceId);
    // Destroying the environment here is enough to disable the initializer; a service already
    // fetched stays held until the destructor.
    ReleaseFunctions();
    return 3;
  }
  envVars_ = GetInterface<Paths::IEnvVars>(objects);
  if (envVars_ == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get interface '{1}'", Paths::IEnvVars::kInterfaceId);
    ReleaseFunctions();
    return 3;
  }
  envVarsFunction_->AttachService(envVars_);
  staticEnvVars_->AttachService(envVars_);
  const Expr::FunctionEntry entries[] = {
      {cast_, 0}, {envVarsFunction_, 0}, {staticEnvVars_, 0}, {intersect_, 0}, {props_, 0}};
  const Expr::CompileEnv table{environment_, entries, static_cast<uint16_t>(std::size(entries))};
  if (const uint32_t status = Policy::ExprMatch::CompileText(kTag, table, text_.c_str(), &code_, &codeSize_)) {
    ReleaseFunctions();
    return status;
  }
  return 0;
}

// The functions live in the environment, so it goes last.
void ExprInitializer::ReleaseFunctions() {
  ReleaseInto(props_);
  ReleaseInto(intersect_);
  ReleaseInto(staticEnvVars_);
  ReleaseInto(envVarsFunction_);
  ReleaseInto(cast_);
  // Null when Prepare could not create it, or when an earlier failure has already released
  // everything before the destructor comes here.
  if (environment_ != nullptr) Nano::Environment::Destroy(environment_);
  environment_ = nullptr;
}

void ExprInitializer::FreeCode() {
  Policy::ExprMatch::FreeCode(code_);
  code_ = nullptr;
  codeSize_ = 0;
}

}  // namespace Z::TrustLevels
