#pragma once
// "prop", "prop_exists", "prop_parents_count" and "propchainmatch": the properties of a process
// and of its ancestors. While running, the entry's context word is the ancestor chain
// (process/ITree.h; 0 reads as a chain without levels); results point into the properties,
// which the chain keeps alive for the run.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Props {
class IProp;
}

namespace Z::Expr {

// A property's value in its stack form: types 1-9 and 12-16, and the arrays 18-25 and 28-32,
// each as the literal tag of its type. False for the float, double and bool-array types.
bool PropValue(const Props::IProp* prop, StackValue* out);

class PropsFunction final : public Function<PropsFunction> {
 public:
  // Null without memory.
  static PropsFunction* Create(Nano::Environment* environment) { return NewFunction<PropsFunction>(environment); }
  explicit PropsFunction(Nano::Environment* environment) : Function(environment) {}

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // "prop" and "prop_exists" need a narrow text literal for the name; 16 for a wrong count or
  // name, the status of locating the arguments when they cannot be walked, 22 without memory.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // "prop": the property with its own type; when missing, the default (a float default reads as
  // false) or a value of tag 0. "prop_exists": bool. "prop_parents_count": the chain's levels
  // (uint16). "propchainmatch" (name, operator text, value[, start level[, level count]]): true
  // when a property of that plain name at one of the examined levels compares true under the
  // operator. Malformed calls give bool false (uint16 0 for the count) with 16.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;
};

}  // namespace Z::Expr
