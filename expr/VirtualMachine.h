#pragma once
// Evaluates compiled expressions. A keeper of bytecode checks the header and CRC
// (VerifyBytecode), prepares the buffer once with Prepare, then runs it as often as it likes:
//
//   if (VerifyBytecode(code, size) != 0 || Prepare(code, size) != 0) return 16;
//   StackValue stack[kStackSlots];
//   StackValue result;
//   const RunContext context{environment, entries, count};
//   uint32_t status = Run(stack, kStackSlots, code, size, &context, &result);
//
// Prepare writes absolute addresses into the text and blob arrays of the buffer, so a prepared
// buffer must stay where it is and must not be copied for evaluation elsewhere; preparing it a
// second time fails. Run allocates nothing, writes only the caller's stack and result, reads
// literals in place and walks the code once, and keeps no state: several threads may run one
// prepared buffer at once, each with its own stack.
#include <cstdint>

#include "expr/IFunction.h"
#include "expr/StackValue.h"
#include "hub/NanoEnvironment.h"

namespace Z::Expr {

// The run table of one evaluation, built on the caller's stack.
struct RunContext {
  // Whose case routines === and ### fold with (null: the system's).
  const Nano::Environment* environment;
  // Offered every call in order; a run table must serve every id its bytecode calls.
  const FunctionEntry* entries;
  uint16_t count;
};

// Checks every instruction of the code (opcode known, operand inside the buffer, texts ending
// in their terminator, each text or blob array entry pointing at the element that follows the
// one before, as the writer lays them out) and then turns those entries' offsets into
// addresses. 0; 16 for a null buffer, a buffer below 7 bytes, an extra block past the end or
// any malformed instruction, the buffer then unchanged. The header's version and CRC are not
// looked at. A buffer with no code after the header is ready as it stands.
uint32_t Prepare(uint8_t* buffer, uint64_t size);

// Evaluates a prepared buffer on the stack's first min(capacity, 1024) slots (at most one
// fewer values; the kit's callers pass 1024). 0 with the program's one value in result; 10
// when a value would not fit; 16 for malformed code, an operator or call short of operands, a
// skip without a bool on top, a text or blob array of a buffer not prepared where it lies, or
// a program that leaves no value or several; 2 when no table entry takes a call; any other
// status a function ended the run with. Array entries are trusted as Prepare checked them, so
// an array costs the same whatever its size. Result is written only on success, and a value's
// data may point into the buffer or a function's storage.
uint32_t Run(StackValue* stack, uint64_t capacity, const uint8_t* buffer, uint64_t size, const RunContext* context,
             StackValue* result);

// Run as compilers without label addresses build it: one switch dispatches every instruction
// on its own. The same answers as Run, which carries out instructions that usually go together
// in one step; tests hold the two to each other. The kit's builds all run Run's form.
uint32_t RunSwitched(StackValue* stack, uint64_t capacity, const uint8_t* buffer, uint64_t size,
                     const RunContext* context, StackValue* result);

}  // namespace Z::Expr
