#pragma once
// "oprval_count", "oprval" and its marking forms "oprvalpath", "oprvalext" and "oprvalusid": the
// typed values the driver reported with an operation. While compiling, the entry's context word
// is the caller's usage record (or 0), in which the function notes what the expression reads;
// while running it is a QB::RecordBounds (hub/DriverRecord.h: the record and its size, or 0),
// and every offset the function follows stays inside those bounds, checked record or not.
#include <cstdint>

#include "expr/Function.h"

namespace Z::Expr {

// What one compiled expression reads of an operation; the caller of the compile owns it, the
// function only sets bits.
struct UsageRecord {
  uint32_t flags;
  // Bit n: value n (0-63) is read through an integer literal index.
  uint64_t valueMask;
};
enum : uint32_t {
  kUsesPath = 1,       // "oprvalpath"
  kUsesUserSid = 2,    // "oprvalusid"
  kUsesExtension = 4,  // "oprvalext"
};

class OperationFunction final : public Function<OperationFunction> {
 public:
  // Null without memory.
  static OperationFunction* Create(Nano::Environment* environment) {
    return NewFunction<OperationFunction>(environment);
  }
  explicit OperationFunction(Nano::Environment* environment) : Function(environment) {}

  uint32_t Resolve(const char* name, uint16_t length, uint64_t context, uint16_t* id, uint8_t* minArguments,
                   uint8_t* maxArguments) override;
  // The marking forms compile to plain "oprval" (id 33). 16 for a wrong argument count; the
  // status of locating the arguments when they cannot be walked; 22 without memory.
  uint32_t CompileCall(uint16_t id, uint64_t context, uint8_t argumentCount, Program* program) override;
  // "oprval_count": the number of values (uint64). "oprval": the value at the index with its own
  // type, or the default (a scalar, text, wide text or byte array) when the value is missing or
  // has no stack form. Failures give int32 0 with 16.
  uint32_t Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                StackValue* result) override;
};

}  // namespace Z::Expr
