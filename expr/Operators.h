#pragma once
// The expression language's operators as the virtual machine applies them, for the functions
// that compare values themselves (the property chain match compares with these). Every routine
// takes the run's Nano environment, whose case routines the letter-case-blind operators use
// (null: the system's), and writes its typed result.
#include <cstdint>

#include "expr/StackValue.h"
#include "hub/NanoEnvironment.h"

namespace Z::Expr {

// Applies operator 1-28 to one operand (1-4) or two consecutive ones, left then right (5-28),
// writing the result; 0. 16 for an opcode outside 1-28 or an operand count that is not the
// operator's, the result then untouched. Mismatched types never fail: they give the operator's
// default (bool false, int64 0).
uint32_t ApplyOperator(uint32_t opcode, const Nano::Environment* options, const StackValue* operands,
                       uint8_t count, StackValue* result);

// The comparisons behind ==, >, <, ===, ## and ###, on two consecutive operands (count 2):
// each writes a bool and answers 0, or 16 when the pair is not one it takes (or count is not
// 2), the bool then false.
uint32_t CompareEqual(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                      StackValue* result);
uint32_t CompareGreater(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                        StackValue* result);
uint32_t CompareLess(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                     StackValue* result);
uint32_t CompareEqualNoCase(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                            StackValue* result);
uint32_t MatchWildcard(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                       StackValue* result);
uint32_t MatchWildcardNoCase(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                             StackValue* result);

// / and % on two integer operands, as int64 (a zero divisor and INT64_MIN / -1 give 0; other
// pairs give 0 too); 0, or 16 when count is not 2 (the result then untouched).
uint32_t Divide(const Nano::Environment* options, const StackValue* operands, uint8_t count, StackValue* result);
uint32_t Modulo(const Nano::Environment* options, const StackValue* operands, uint8_t count, StackValue* result);

}  // namespace Z::Expr
