#pragma once
// The interface of an expression function object. The compiler and the virtual machine know no
// function by name: they offer every name, every finished call and every run-time call to a
// table of these objects in order, and the first that answers 0 owns it.
#include <cstdint>

#include "expr/StackValue.h"

namespace Z::Expr {

struct Program;

// Function ids are global and are stored in bytecode: a program compiled with one table runs
// with any table that serves the same ids. No two objects of one table claim the same id.
enum FunctionId : uint16_t {
  kFnIntersect = 16,          // "intersect" (2, 2)
  kFnIntersectNoCase = 17,    // "intersect_ci" (2, 2)
  kFnIntersectWildcard = 18,  // "intersect_wildmat" (2, 2)
  kFnIntersectWildcardNoCase = 19,  // "intersect_wildmat_ci" (2, 2)
  kFnOperationValueCount = 32,  // "oprval_count" (0, 0)
  kFnOperationValue = 33,       // "oprval" (1, 2)
  kFnOperationValuePath = 34,   // "oprvalpath" (1, 1), compiled as 33
  kFnOperationValueExt = 35,    // "oprvalext" (1, 1), compiled as 33
  kFnOperationValueUsid = 36,   // "oprvalusid" (1, 1), compiled as 33
  kFnProp = 48,                 // "prop" (1, 2)
  kFnPropExists = 49,           // "prop_exists" (1, 1)
  kFnPropParentsCount = 50,     // "prop_parents_count" (0, 0)
  kFnPropChainMatch = 51,       // "propchainmatch" (3, 5)
  kFnCastBool = 64,             // "bool" ... "uint64": 64-72, one argument each
  kFnCastInt8 = 65,
  kFnCastUInt8 = 66,
  kFnCastInt16 = 67,
  kFnCastUInt16 = 68,
  kFnCastInt32 = 69,
  kFnCastUInt32 = 70,
  kFnCastInt64 = 71,
  kFnCastUInt64 = 72,
  kFnCastChar = 75,             // "char" (1, 1); 73 and 74 stay free
  kFnCastWChar = 76,            // "wchar" (1, 1)
  kFnEnv = 80,                  // "env" (1, 1), compiled with 2 arguments
  kFnPath = 96,                 // "path" (1, 1): compile time only, like 97-100 and 113
  kFnDosToNt = 97,              // "dos2nt" (1, 2)
  kFnNtToDos = 98,              // "nt2dos" (1, 2)
  kFnDosToVg = 99,              // "dos2vg" (1, 2)
  kFnVgToDos = 100,             // "vg2dos" (1, 2)
  kFnStaticEnv = 113,           // "senv" (1, 1)
};

class IFunction {
 protected:
  // Objects go through Release, never delete.
  virtual ~IFunction() = default;

 public:
  // Does the object serve this name? The name is NUL-terminated (the length is given beside
  // it); 0 with the id and the argument bounds filled, 2 when it is not this object's, any
  // other status ends the parse with that status.
  virtual uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id,
                           uint8_t* minArguments, uint8_t* maxArguments) = 0;
  // A call whose argument list is complete, its arguments being the last complete values of
  // the program (the first deepest). 0 when handled, by appending a call node (opcode 255) or
  // by folding the arguments into the call's value; anything else passes the call on.
  virtual uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) = 0;
  // A run-time call: the arguments are the last argumentCount of the depth values at stack
  // (the first deepest), read in place; the stack itself is never changed. 0 with the value
  // written to result, the slot just above the top; 2 when not this object's; anything else
  // ends the run with that status. A text, blob or array returned points into storage that
  // outlives the run: the bytecode, an argument's data, the context's or the object's own.
  // Functions that only fold at compile time answer 17 for their ids.
  virtual uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack,
                        uint64_t depth, StackValue* result) = 0;
  // The owner's one reference goes (the object's own Nano release); returns the count left.
  virtual uint64_t Release() = 0;
};

// One entry of a compile or run table; the context word is handed to every call of the entry
// (a usage record or driver record for the operation function, an ancestor property chain for
// the property function, 0 for the others). The order of a table only decides who is asked
// first; since ids are disjoint, it never changes a result.
struct FunctionEntry {
  IFunction* function;
  uint64_t context;
};

}  // namespace Z::Expr
