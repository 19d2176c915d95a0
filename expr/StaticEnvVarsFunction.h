#pragma once
// "senv": the environment-variable references of a literal text expanded once, while compiling;
// the expansion replaces the literal, of the same kind.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Paths {
class IEnvVars;
}

namespace Z::Expr {

class StaticEnvVarsFunction final : public Function<StaticEnvVarsFunction> {
 public:
  // The service is held without a reference. Null without memory.
  static StaticEnvVarsFunction* Create(Nano::Environment* environment, Paths::IEnvVars* envVars) {
    return NewFunction<StaticEnvVarsFunction>(environment, envVars);
  }
  StaticEnvVarsFunction(Nano::Environment* environment, Paths::IEnvVars* envVars)
      : Function(environment), envVars_(envVars) {}

  // For a keeper that gets the service only after making the object; before the first compile,
  // while no other thread uses the object.
  void AttachService(Paths::IEnvVars* envVars) { envVars_ = envVars; }

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // 16 for a wrong count or an argument that is no text literal, the service's status for a
  // failed expansion, 22 without memory.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // 17: these calls never reach the bytecode.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;

 private:
  Paths::IEnvVars* envVars_;
};

}  // namespace Z::Expr
