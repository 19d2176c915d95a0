#pragma once
// The frame of the kit's function objects and the tools they share. A function class is a
// Nano object with IFunction as its second base:
//
//   class CastFunction final : public Function<CastFunction> {
//    public:
//     static CastFunction* Create(Nano::Environment* environment) {
//       return NewFunction<CastFunction>(environment);  // null without memory
//     }
//     explicit CastFunction(Nano::Environment* environment) : Function(environment) {}
//     uint32_t Resolve(...) override {
//       return ResolveName(FunctionNames(kFnCastBool, kFnCastWChar), name, id, minimum, maximum);
//     }
//     ...
//   };
//
// The owner keeps the IFunction view in its tables and releases each object once, before the
// services it was given (held without a reference) and before the environment.
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "expr/IFunction.h"
#include "expr/Program.h"
#include "hub/NanoObject.h"

namespace Z::Expr {

template <typename T>
class Function : public Nano::Object<T>, public IFunction {
 public:
  explicit Function(Nano::Environment* environment) : Nano::Object<T>(environment) {}

  // One release for both views: IFunction's is the Nano object's.
  uint64_t Release() override { return Nano::Object<T>::Release(); }
  uint64_t Release() const override { return Nano::Object<T>::Release(); }
};

// A function object in the environment's memory, zero-filled, then constructed with the
// environment first; count 1, no release callback. Null when the memory cannot be had.
template <typename T, typename... Args>
T* NewFunction(Nano::Environment* environment, Args&&... args) {
  static_assert(alignof(T) <= 8, "Nano blocks are 8-byte aligned");
  void* block = Nano::Alloc(environment, sizeof(T));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(T));
  return new (block) T(environment, std::forward<Args>(args)...);
}

// A name a function object serves, with its id and argument bounds.
struct FunctionName {
  const char* name;
  uint16_t id;
  uint8_t minArguments;
  uint8_t maxArguments;
};

// Every name of the kit's functions, by id; each object serves one run of ids.
inline constexpr FunctionName kFunctionNames[] = {
    {"intersect", kFnIntersect, 2, 2},
    {"intersect_ci", kFnIntersectNoCase, 2, 2},
    {"intersect_wildmat", kFnIntersectWildcard, 2, 2},
    {"intersect_wildmat_ci", kFnIntersectWildcardNoCase, 2, 2},
    {"oprval_count", kFnOperationValueCount, 0, 0},
    {"oprval", kFnOperationValue, 1, 2},
    {"oprvalpath", kFnOperationValuePath, 1, 1},
    {"oprvalext", kFnOperationValueExt, 1, 1},
    {"oprvalusid", kFnOperationValueUsid, 1, 1},
    {"prop", kFnProp, 1, 2},
    {"prop_exists", kFnPropExists, 1, 1},
    {"prop_parents_count", kFnPropParentsCount, 0, 0},
    {"propchainmatch", kFnPropChainMatch, 3, 5},
    {"bool", kFnCastBool, 1, 1},
    {"int8", kFnCastInt8, 1, 1},
    {"uint8", kFnCastUInt8, 1, 1},
    {"int16", kFnCastInt16, 1, 1},
    {"uint16", kFnCastUInt16, 1, 1},
    {"int32", kFnCastInt32, 1, 1},
    {"uint32", kFnCastUInt32, 1, 1},
    {"int64", kFnCastInt64, 1, 1},
    {"uint64", kFnCastUInt64, 1, 1},
    {"char", kFnCastChar, 1, 1},
    {"wchar", kFnCastWChar, 1, 1},
    {"env", kFnEnv, 1, 1},
    {"path", kFnPath, 1, 1},
    {"dos2nt", kFnDosToNt, 1, 2},
    {"nt2dos", kFnNtToDos, 1, 2},
    {"dos2vg", kFnDosToVg, 1, 2},
    {"vg2dos", kFnVgToDos, 1, 2},
    {"senv", kFnStaticEnv, 1, 1},
};

// The names whose ids lie in [first, last].
std::span<const FunctionName> FunctionNames(uint16_t first, uint16_t last);

// Resolve as every function object answers it: the whole NUL-terminated name compared
// exactly and case-sensitively with each of the names; 0 with the id and bounds written, or 2.
uint32_t ResolveName(std::span<const FunctionName> names, const char* name, uint16_t* id, uint8_t* minArguments,
                     uint8_t* maxArguments);

// The bounds of an id, or null when it is none of the kit's.
const FunctionName* FindFunction(uint16_t id);

// Appends the call node of a finished call (opcode 255 with id, argument count and the id's
// bounds); 0, or 22 when the node cannot be had or the program cannot grow.
uint32_t AppendCall(Program* program, uint16_t id, uint8_t argumentCount, uint8_t minArguments,
                    uint8_t maxArguments);

// The first argument of a run-time call: the arguments are the last count values of the stack.
inline const StackValue* CallArguments(const StackValue* stack, uint64_t depth, uint8_t count) {
  return stack + (depth - count);
}

}  // namespace Z::Expr
