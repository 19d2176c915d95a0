#pragma once
// "bool", "int8" ... "uint64", "char" and "wchar": explicit conversions between the integer,
// bool and character types. A literal argument is converted while compiling, any other while
// running.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Expr {

// Whether a value of the tag can be converted: bool, the integers, char and wchar.
constexpr bool IsConvertibleTag(uint32_t tag) {
  return (tag >= kOpBool && tag <= kOpUInt64) || tag == kOpChar || tag == kOpWChar;
}

// The conversion rule of casts (and of intersect's value against integer arrays): the source
// widened to 64 bits by its own type (bool, uint8, uint16, uint32 and wchar zero-extended; int8,
// char, int16 and int32 sign-extended), then cut to the target's width; a bool target is true
// for any non-zero value. Both tags must be convertible.
StackValue ConvertScalar(uint32_t targetTag, const StackValue& source);

class CastFunction final : public Function<CastFunction> {
 public:
  // Null without memory.
  static CastFunction* Create(Nano::Environment* environment) { return NewFunction<CastFunction>(environment); }
  explicit CastFunction(Nano::Environment* environment) : Function(environment) {}

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // One argument, else 16. A literal is replaced by the converted literal (a float literal or a
  // node that cannot be had: 16), a computed value gets a call node (22 without memory), a text,
  // blob or array gives 16.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // One convertible argument, else 16.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;
};

}  // namespace Z::Expr
