/*
 * Expands a call's text literal while compiling and puts the result in its place, so a run meets
 * only a plain literal.
 */
#include "expr/StaticEnvVarsFunction.h"

#include "expr/EnvExpansion.h"

namespace Z::Expr {

uint32_t StaticEnvVarsFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                        uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnStaticEnv, kFnStaticEnv), name, id, minArguments, maxArguments);
}

uint32_t StaticEnvVarsFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  if (id != kFnStaticEnv) return 2;
  if (argumentCount != 1 || program->count == 0) return 16;
  // A reference to the last node's slot: assigning to it below swaps the node in place, with count
  // unchanged.
  OpNode*& argument = program->nodes[program->count - 1];
  const uint32_t op = argument->opcode;
  if (op != kOpString && op != kOpWString) return 16;
  EnvExpansion expansion(envVars_);
  if (const uint32_t expanded = expansion.Run(op == kOpWString, argument->data)) return expanded;
  OpNode* literal = NewTextNode(program->environment, op, expansion.Data(), expansion.Length());
  if (literal == nullptr) return 22;
  // The old node goes only once its replacement exists, so every failure above leaves the program
  // unchanged.
  FreeNode(program->environment, argument);
  argument = literal;
  return 0;
}

uint32_t StaticEnvVarsFunction::Call(uint16_t id, uint64_t, uint8_t, StackValue*, uint64_t, StackValue*) {
  // On 2 the machine tries the table's next entry; 17 ends the run.
  return id == kFnStaticEnv ? 17 : 2;
}

}  // namespace Z::Expr
