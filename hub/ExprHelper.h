#pragma once
// The operation hub's expression function set and the compile of its conditions. A plain
// member of its owner (the hub's rule provider, the operation manager): the owner makes the
// Nano environment when it is constructed and hands it over, calls Init in its start, Compile
// for each condition, Uninit when it stops, and the helper frees the environment when it goes.
//
// The set offers the casts, the compile-time path conversions, the operation values, the
// intersect functions and "senv"; no property and no run-time environment function, so a
// condition reads the operation alone. No lock of its own: the owner serialises every call,
// and two compiles of one helper never run at once.
#include <cstdint>

#include "expr/Program.h"
#include "hub/NanoEnvironment.h"

namespace Z {
class IObjectManager;
}
namespace Z::Expr {
class IFunction;
}
namespace Z::Paths {
class IEnvVars;
class IPaths;
class IShortNames;
}  // namespace Z::Paths

namespace Z::QB {

class ExprHelper {
 public:
  static constexpr const char* kTag = "Z.QB.ExprHelper";

  // Takes over the owner's environment (null when the owner could not make one).
  explicit ExprHelper(Nano::Environment* environment) : environment_(environment) {}
  ~ExprHelper() { Teardown(); }
  ExprHelper(const ExprHelper&) = delete;
  ExprHelper& operator=(const ExprHelper&) = delete;

  // Takes "Z.Path.IEnvVars", "Z.Path.IPaths" and "Z.Paths.IShortNames" through the manager and
  // makes the function objects. 0; 22 without an environment, 3 for a missing service, 23 for a
  // function object that cannot be made; a failure is logged and leaves nothing held.
  uint32_t Init(IObjectManager* manager);
  // Releases the function objects, then the services. Always 0; harmless when nothing is held.
  uint32_t Uninit();
  // Uninit, then frees the environment. The helper may not be initialised again afterwards.
  void Teardown();

  // Parses a NUL-terminated condition text into the program (given the helper's environment and
  // an empty node list) and reports its bytecode size; `context` is the caller's usage record
  // (Z::Expr::UsageRecord, or 0) for the operation values. 0; 5 for any parse failure; the
  // sizer's status. Failures are logged. The program keeps its nodes either way: the caller
  // writes the bytecode, then frees them (Z::Expr::ClearProgram).
  uint32_t Compile(const char* text, Expr::Program* program, uint64_t context, uint64_t* size);

  Nano::Environment* Environment() const { return environment_; }

 private:
  uint32_t Fail(uint32_t status, const char* message, const char* argument = nullptr);

  IObjectManager* manager_ = nullptr;
  Nano::Environment* environment_;
  Paths::IEnvVars* envVars_ = nullptr;
  Paths::IPaths* paths_ = nullptr;
  Paths::IShortNames* shortNames_ = nullptr;
  Expr::IFunction* cast_ = nullptr;
  Expr::IFunction* staticEnvVars_ = nullptr;
  Expr::IFunction* operation_ = nullptr;
  Expr::IFunction* intersect_ = nullptr;
  Expr::IFunction* zpath_ = nullptr;
};

}  // namespace Z::QB
