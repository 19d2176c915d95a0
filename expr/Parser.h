#pragma once
// The compiler front end: one expression text to a postfix program. Names and finished calls
// are offered to the compile table's function objects; the compiler itself knows none.
#include <cstdint>

#include "cx/ErrorResult.h"
#include "expr/IFunction.h"
#include "expr/Program.h"

namespace Z::Expr {

// The compile table of one parse, built on the caller's stack.
struct CompileEnv {
  // Where nodes come from; the program's environment must be the same one.
  Nano::Environment* environment;
  const FunctionEntry* entries;
  uint16_t count;
};

// Parses a NUL-terminated UTF-8 text into an empty program (no array, count and capacity 0,
// its environment set). On success the result is 0 and the program holds the nodes; on failure
// the result holds the status and, for syntax errors (5), the message with line and column,
// and the program is empty again with every node returned. Returns result.
ErrorResult* Parse(ErrorResult* result, const char* text, Program* program, const CompileEnv* env);

}  // namespace Z::Expr
