#pragma once
// "intersect" and "intersect_ci": is a value an element of an array? "intersect_wildmat" and
// "intersect_wildmat_ci": does a wildcard pattern match any text of an array? Membership is a
// search by halving, so the array must be in ascending order without duplicates, as array
// literals are compiled: integers by value (signed or not by the element type), chars as signed
// bytes, wchars as unsigned units, texts and blobs by length first and then by unsigned units.
// Arrays from properties or operation values are searched as they come.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Expr {

class IntersectFunction final : public Function<IntersectFunction> {
 public:
  // Null without memory.
  static IntersectFunction* Create(Nano::Environment* environment) {
    return NewFunction<IntersectFunction>(environment);
  }
  explicit IntersectFunction(Nano::Environment* environment) : Function(environment) {}

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // Two arguments, else 16; their kinds are checked when running.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // The value (or pattern) first, the array second. A bool with 0; a pairing the function does
  // not take gives bool false with 16. The case-blind forms fold with the environment's
  // routines, which the array's order must agree with.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;
};

}  // namespace Z::Expr
