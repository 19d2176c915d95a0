/*
 * Builds the set of functions a condition may call and parses condition texts against it,
 * reporting how large the bytecode will be. Init takes three services and then makes five function
 * objects in the environment; Compile lists those objects for the parser, and Uninit gives
 * functions and services back. The functions rest on both the services and the environment, so
 * they are made last and released first.
 */
#include "hub/ExprHelper.h"

#include <iterator>

#include "cx/ErrorResult.h"
#include "cx/Logger.h"
#include "expr/BytecodeWriter.h"
#include "expr/CastFunction.h"
#include "expr/IntersectFunction.h"
#include "expr/OperationFunction.h"
#include "expr/Parser.h"
#include "expr/StaticEnvVarsFunction.h"
#include "expr/ZPathFunction.h"
#include "paths/IEnvVars.h"
#include "paths/IPaths.h"
#include "paths/IShortNames.h"
#include "sdk/IObjectManager.h"

namespace Z::QB {
namespace {

template <typename T>
void ReleaseInto(T*& held) {
  if (held == nullptr) return;
  held->Release();
  held = nullptr;
}

}  // namespace

uint32_t ExprHelper::Fail(uint32_t status, const char* message, const char* argument) {
  if (argument != nullptr) {
    CX_LOG(CX::Log::kError, kTag, message, argument);
  } else {
    CX_LOG(CX::Log::kError, kTag, message);
  }
  // Undoes a half-finished Init, so each early return there leaves nothing held and can simply
  // pass the status on.
  Uninit();
  return status;
}

uint32_t ExprHelper::Init(IObjectManager* manager) {
  // Lets Init run again on a live helper without leaking the earlier references.
  Uninit();
  manager_ = manager;
  if (environment_ == nullptr) return Fail(22, "Failed to create environment");

  envVars_ = GetInterface<Paths::IEnvVars>(manager);
  if (envVars_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IEnvVars::kInterfaceId);
  paths_ = GetInterface<Paths::IPaths>(manager);
  if (paths_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IPaths::kInterfaceId);
  shortNames_ = GetInterface<Paths::IShortNames>(manager);
  if (shortNames_ == nullptr) return Fail(3, "Failed to get interface '{1}'", Paths::IShortNames::kInterfaceId);

  cast_ = Expr::CastFunction::Create(environment_);
  if (cast_ == nullptr) return Fail(23, "Failed to create cast function");
  zpath_ = Expr::ZPathFunction::Create(environment_, paths_, shortNames_);
  if (zpath_ == nullptr) return Fail(23, "Failed to create zpath function");
  operation_ = Expr::OperationFunction::Create(environment_);
  if (operation_ == nullptr) return Fail(23, "Failed to create operation function");
  staticEnvVars_ = Expr::StaticEnvVarsFunction::Create(environment_, envVars_);
  if (staticEnvVars_ == nullptr) return Fail(23, "Failed to create zstatic envvars function");
  intersect_ = Expr::IntersectFunction::Create(environment_);
  if (intersect_ == nullptr) return Fail(23, "Failed to create intersect function");
  return 0;
}

uint32_t ExprHelper::Uninit() {
  // The functions hold the services without references: they go first.
  ReleaseInto(cast_);
  ReleaseInto(zpath_);
  ReleaseInto(operation_);
  ReleaseInto(staticEnvVars_);
  ReleaseInto(intersect_);
  ReleaseInto(shortNames_);
  ReleaseInto(paths_);
  ReleaseInto(envVars_);
  manager_ = nullptr;
  return 0;
}

void ExprHelper::Teardown() {
  // The functions were made in the environment, so it may only go after them.
  Uninit();
  Nano::Environment::Destroy(environment_);
  environment_ = nullptr;
}

uint32_t ExprHelper::Compile(const char* text, Expr::Program* program, uint64_t context, uint64_t* size) {
  *size = 0;
  *program = Expr::Program{environment_, nullptr, 0, 0};
  // The context goes to the operation values alone; the other functions get 0.
  const Expr::FunctionEntry all[] = {
      {cast_, 0}, {zpath_, 0}, {operation_, context}, {intersect_, 0}, {staticEnvVars_, 0},
  };
  // Before Init the table holds only what is there, so that nothing null is asked.
  Expr::FunctionEntry entries[std::size(all)];
  uint16_t count = 0;
  for (const Expr::FunctionEntry& entry : all) {
    // Packs the functions that exist to the front, so count is their number: 5 after a successful
    // Init, 0 before it.
    if (entry.function != nullptr) entries[count++] = entry;
  }
  const Expr::CompileEnv env{environment_, entries, count};
  ErrorResult parsed;
  Expr::Parse(&parsed, text, program, &env);
  if (!parsed.IsOk()) {
    CX_LOG(CX::Log::kError, kTag, "Failed to parse {1} : {2} ({3})", text != nullptr ? text : "", parsed.Status(),
           parsed.Message());
    return 5;
  }
  // Measured into a local, so that a failing sizer leaves the caller's size at 0.
  uint64_t measured = 0;
  if (const uint32_t sized = Expr::GetBytecodeSize(program, 0, &measured)) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get bytecode size {1} : {2}", text, sized);
    return sized;
  }
  *size = measured;
  return 0;
}

}  // namespace Z::QB
