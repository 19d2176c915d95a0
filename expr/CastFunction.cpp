/*
 * Converts between bool, integer and character types by one rule, used both while compiling and
 * while running so that the two give equal results. The source is widened to 64 bits by its own
 * tag, then given the target's tag. A literal argument is replaced in place, while the result of
 * an operator or call gets a call node that converts it during the run.
 */
#include "expr/CastFunction.h"

namespace Z::Expr {
namespace {

// The cast ids are their target tags less 32: 64 bool is 96, 76 wchar is 108.
constexpr uint32_t kIdToTag = uint32_t{kOpBool} - uint32_t{kFnCastBool};

// Ids 73 and 74 would lead to the float and double tags, so the range ends at uint64 and the two
// character types are tested apart.
bool IsCastId(uint16_t id) { return (id >= kFnCastBool && id <= kFnCastUInt64) || id == kFnCastChar || id == kFnCastWChar; }

// Bits above the source's width are ignored: an int8 of 0xFF becomes -1 in 64 bits, a uint8 of
// 0xFF stays 255.
uint64_t Widen(uint32_t tag, uint64_t value) {
  switch (tag) {
    case kOpBool:
    case kOpUInt8: return static_cast<uint8_t>(value);
    case kOpInt8:
    case kOpChar: return static_cast<uint64_t>(int64_t{static_cast<int8_t>(value)});
    case kOpInt16: return static_cast<uint64_t>(int64_t{static_cast<int16_t>(value)});
    case kOpUInt16:
    case kOpWChar: return static_cast<uint16_t>(value);
    case kOpInt32: return static_cast<uint64_t>(int64_t{static_cast<int32_t>(value)});
    case kOpUInt32: return static_cast<uint32_t>(value);
    default: return value;
  }
}

bool IsComputed(uint32_t op) { return IsOperatorOpcode(op) || op == kOpCall; }

}  // namespace

StackValue ConvertScalar(uint32_t targetTag, const StackValue& source) {
  const uint64_t wide = Widen(source.tag, source.value);
  // The whole widened value is tested, so an int32 of 256 is true although its low byte is 0.
  if (targetTag == kOpBool) return BoolValue(wide != 0);
  return ScalarValue(targetTag, wide);
}

uint32_t CastFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                               uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnCastBool, kFnCastWChar), name, id, minArguments, maxArguments);
}

uint32_t CastFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  if (!IsCastId(id)) return 2;
  if (argumentCount != 1 || program->count == 0) return 16;
  const uint32_t target = id + kIdToTag;
  // Operands come before their operator, so the last node is either the literal argument or the
  // operation that yields it.
  const OpNode* argument = program->nodes[program->count - 1];
  const uint32_t op = argument->opcode;
  if (IsComputed(op)) return AppendCall(program, id, 1, 1, 1);
  if (op == kOpFloat || op == kOpDouble) return 16;
  if (!IsConvertibleTag(op)) return 16;
  if (op == target) return 0;
  const StackValue converted = ConvertScalar(target, StackValue{op, argument->value, nullptr});
  // The new node is made before the old one is freed, so a failure leaves the program as it was.
  OpNode* folded = NewScalarNode(program->environment, target, converted.value);
  if (folded == nullptr) return 16;
  FreeNode(program->environment, program->nodes[program->count - 1]);
  program->nodes[program->count - 1] = folded;
  return 0;
}

uint32_t CastFunction::Call(uint16_t id, uint64_t, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                            StackValue* result) {
  if (!IsCastId(id)) return 2;
  if (argumentCount != 1 || depth < 1) return 16;
  const StackValue& argument = *CallArguments(stack, depth, 1);
  if (!IsConvertibleTag(argument.tag)) return 16;
  *result = ConvertScalar(id + kIdToTag, argument);
  return 0;
}

}  // namespace Z::Expr
