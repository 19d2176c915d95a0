#include "expr/VirtualMachine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "expr/OperatorCore.h"

namespace Z::Expr {
namespace {

static_assert(std::endian::native == std::endian::little, "bytecode numbers are read in place");

// What an opcode's operand is, as the check before a run walks it.
enum class Kind : uint8_t {
  kInvalid,
  kNone,  // no operation, operators, and the float opcodes nothing writes
  kScalar1,
  kScalar2,
  kScalar4,
  kScalar8,
  kData,  // u16 length or count, then texts, blobs or array elements
  kTextArray,
  kSkip,
  kCall,
};

constexpr Kind KindOf(uint32_t op) {
  if (op == kOpNop || IsOperatorOpcode(op) || IsUnwrittenOpcode(op)) return Kind::kNone;
  switch (ScalarWidth(op)) {
    case 1: return Kind::kScalar1;
    case 2: return Kind::kScalar2;
    case 4: return Kind::kScalar4;
    case 8: return Kind::kScalar8;
    default: break;
  }
  if (IsTextArrayOpcode(op)) return Kind::kTextArray;
  if (IsLiteralOpcode(op)) return Kind::kData;
  if (IsSkipOpcode(op)) return Kind::kSkip;
  if (op == kOpCall) return Kind::kCall;
  return Kind::kInvalid;
}

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (uint32_t op = 0; op < 256; ++op) kinds[op] = KindOf(op);
  return kinds;
}();

template <typename T>
T Read(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Whether a text element of the opcode (109, 110, 124, 125) ends in its terminator; blobs have
// none.
bool Terminated(uint32_t op, const uint8_t* element, uint64_t length) {
  if (op == kOpString || op == kOpStringArray) return element[length] == 0;
  if (op == kOpWString || op == kOpWStringArray) return element[2 * length] == 0 && element[2 * length + 1] == 0;
  return true;
}

// The first byte of the code, or 0 when the header or the extra block does not fit.
uint64_t CodeStart(const uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr || size < kBytecodeHeaderSize) return 0;
  const uint64_t start = kBytecodeHeaderSize + Read<uint16_t>(buffer + kBytecodeExtraOffset);
  return start <= size ? start : 0;
}

// --- Preparing ---------------------------------------------------------------------------

enum class Pass { kCheck, kConvert };

// The text or blob array whose count is at `at`: checks that every entry and element fits,
// that each entry's offset is where its element lies (right behind the table, or behind the
// element before) and that each text ends in its terminator; or, on the second pass, writes
// each element's address over its offset. The offset behind the elements; 0 when malformed.
uint64_t PrepareTextArray(uint8_t* buffer, uint64_t size, uint64_t at, uint32_t op, Pass pass) {
  if (size - at < 2) return 0;
  const uint64_t count = Read<uint16_t>(buffer + at);
  const uint64_t table = at + 2;
  if (kTextArrayEntrySize * count > size - table) return 0;
  uint64_t element = table + kTextArrayEntrySize * count;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* entry = buffer + table + kTextArrayEntrySize * i;
    const uint64_t length = Read<uint16_t>(entry);
    const uint64_t bytes = TextElementSize(op, length);
    if (pass == Pass::kCheck) {
      if (Read<uint64_t>(entry + 8) != element || bytes > size - element) return 0;
      if (!Terminated(op, buffer + element, length)) return 0;
    } else {
      const uint64_t address = reinterpret_cast<uintptr_t>(buffer + element);
      std::memcpy(entry + 8, &address, sizeof address);
    }
    element += bytes;
  }
  return element;
}

// The offset behind the instruction at `at`, or 0 when it is not one.
uint64_t PrepareInstruction(uint8_t* buffer, uint64_t size, uint64_t at, Pass pass) {
  const uint32_t op = buffer[at];
  const uint64_t operand = at + 1;
  const uint64_t left = size - operand;
  const auto behind = [&](uint64_t bytes) { return bytes <= left ? operand + bytes : 0; };
  switch (kKinds[op]) {
    case Kind::kInvalid: return 0;
    case Kind::kNone: return operand;
    case Kind::kScalar1: return behind(1);
    case Kind::kScalar2: return behind(2);
    case Kind::kScalar4:
    case Kind::kSkip: return behind(4);
    case Kind::kScalar8: return behind(8);
    case Kind::kCall: return behind(3);
    case Kind::kTextArray: return PrepareTextArray(buffer, size, operand, op, pass);
    case Kind::kData: break;
  }
  if (left < 2) return 0;
  const uint64_t count = Read<uint16_t>(buffer + operand);
  const uint32_t width = ArrayElementWidth(op);
  const uint64_t bytes = width != 0 ? width * count : TextElementSize(op, count);
  const uint64_t end = behind(2 + bytes);
  if (end == 0 || !Terminated(op, buffer + operand + 2, count)) return 0;
  return end;
}

// Walks the whole code once; true when every instruction is whole. hasArrays tells whether a
// second pass has entries to convert.
bool WalkCode(uint8_t* buffer, uint64_t size, uint64_t start, Pass pass, bool* hasArrays) {
  for (uint64_t at = start; at < size;) {
    if (IsTextArrayOpcode(buffer[at])) *hasArrays = true;
    at = PrepareInstruction(buffer, size, at, pass);
    if (at == 0) return false;
  }
  return true;
}

// --- Running -----------------------------------------------------------------------------

// Offers a call to the table's entries in order, the result going to the slot at the depth
// (cleared first, so an entry that claims the call without a value leaves none).
uint32_t CallTable(const RunContext* context, uint16_t id, uint8_t count, StackValue* stack, uint64_t depth) {
  if (context == nullptr || context->entries == nullptr) return 2;
  StackValue* slot = stack + depth;
  slot->tag = 0;
  for (uint16_t i = 0; i < context->count; ++i) {
    const FunctionEntry& entry = context->entries[i];
    if (entry.function == nullptr) continue;
    const uint32_t status = entry.function->Call(id, entry.context, count, stack, depth, slot);
    if (status != 2) return status;
  }
  return 2;
}

// The text or blob array literal whose count is at p. Prepare checked every entry and wrote
// all their addresses in a pass that cannot fail, so one entry stands for the rest: the first
// holds the address right behind the table only where Prepare left the buffer (an unprepared
// one holds an offset there, a copy its original's address, every entry off by the same
// distance). The last entry bounds the elements to the code, so Run never reads outside it.
// Null when refused.
const uint8_t* RunTextArray(const uint8_t* p, const uint8_t* end, uint32_t op, uint64_t* count) {
  if (end - p < 2) return nullptr;
  *count = Read<uint16_t>(p);
  const uint8_t* table = p + 2;
  if (kTextArrayEntrySize * *count > static_cast<uint64_t>(end - table)) return nullptr;
  const uint8_t* elements = table + kTextArrayEntrySize * *count;
  if (*count == 0) return elements;
  const uint64_t first = reinterpret_cast<uintptr_t>(elements);
  if (Read<uint64_t>(table + 8) != first) return nullptr;
  const uint8_t* last = elements - kTextArrayEntrySize;
  // Below the first element it wraps far past the room and is refused with the rest.
  const uint64_t lastAt = Read<uint64_t>(last + 8) - first;
  const uint64_t room = static_cast<uint64_t>(end - elements);
  const uint64_t bytes = TextElementSize(op, Read<uint16_t>(last));
  if (lastAt > room || bytes > room - lastAt) return nullptr;
  return elements + lastAt + bytes;
}

// The machine's registers: the value stack's first slot, the slot above its top value (where
// results are made) and the top's limit, one slot below the end of the stack.
struct Stack {
  StackValue* base;
  StackValue* top;
  StackValue* limit;

  uint64_t Depth() const { return static_cast<uint64_t>(top - base); }
  bool Full() const { return top >= limit; }
};

// A binary operator on the two top values, its opcode fixed so that each gets its own code.
template <uint32_t Op>
inline bool ApplyBinary(Stack& s, const Nano::Environment* environment) {
  if (s.top - s.base < 2) return false;
  StackValue* left = s.top - 2;
  CopyValue(left, Core::Binary(Op, environment, left[0], left[1]));
  --s.top;
  return true;
}

inline bool ApplyUnary(Stack& s, uint32_t op) {
  if (s.top == s.base) return false;
  CopyValue(s.top - 1, Core::Unary(op, s.top[-1]));
  return true;
}

inline void Push(Stack& s, uint32_t tag, uint64_t value, const void* data) {
  s.top->tag = tag;
  s.top->value = value;
  s.top->data = data;
  ++s.top;
}

// Pushes a scalar literal of width bytes from p; 16 when it runs past the end, 10 when full.
template <typename T>
inline uint32_t PushScalar(Stack& s, uint32_t op, const uint8_t*& p, const uint8_t* end) {
  if (static_cast<uint64_t>(end - p) < sizeof(T)) return 16;
  if (s.Full()) return 10;
  Push(s, op, Read<T>(p), nullptr);
  p += sizeof(T);
  return 0;
}

// Pushes a text, blob or number or character array literal whose length or count is at p.
inline uint32_t PushData(Stack& s, uint32_t op, const uint8_t*& p, const uint8_t* end) {
  const auto left = static_cast<uint64_t>(end - p);
  if (left < 2) return 16;
  const uint64_t count = Read<uint16_t>(p);
  const uint32_t width = ArrayElementWidth(op);
  const uint64_t bytes = width != 0 ? width * count : TextElementSize(op, count);
  if (bytes > left - 2 || !Terminated(op, p + 2, count)) return 16;
  if (s.Full()) return 10;
  Push(s, op, count, p + 2);
  p += 2 + bytes;
  return 0;
}

inline uint32_t PushTextArray(Stack& s, uint32_t op, const uint8_t*& p, const uint8_t* end) {
  uint64_t count = 0;
  const uint8_t* behind = RunTextArray(p, end, op, &count);
  if (behind == nullptr) return 16;
  if (s.Full()) return 10;
  Push(s, op, count, p + 2);
  p = behind;
  return 0;
}

// And-skip jumps over the right operand when the bool on top is false, or-skip when it is true.
inline uint32_t Skip(const Stack& s, uint32_t op, const uint8_t*& p, const uint8_t* end) {
  const auto left = static_cast<uint64_t>(end - p);
  if (s.top == s.base || s.top[-1].tag != kOpBool || left < 4) return 16;
  const uint64_t distance = Read<uint32_t>(p);
  if (distance < 4 || distance - 4 > left - 4) return 16;
  const bool taken = Truth(s.top[-1]) == (op == kOpOrSkip);
  p += taken ? distance : 4;
  return 0;
}

inline uint32_t Call(Stack& s, const RunContext* context, const uint8_t*& p, const uint8_t* end) {
  if (end - p < 3) return 16;
  const uint16_t id = Read<uint16_t>(p);
  const uint8_t count = p[2];
  p += 3;
  if (count > s.Depth()) return 16;
  if (count == 0 && s.Full()) return 10;
  const uint32_t status = CallTable(context, id, count, s.base, s.Depth());
  if (status != 0) return status;
  if (count != 0) CopyValue(s.top - count, *s.top);
  s.top = s.top - count + 1;
  return 0;
}

// One evaluation, dispatching on each opcode byte directly.
uint32_t Execute(Stack s, const uint8_t* p, const uint8_t* end, const RunContext* context, StackValue* result) {
  const Nano::Environment* environment = context != nullptr ? context->environment : nullptr;
  uint32_t status = 0;
  while (p < end) {
    const uint32_t op = *p++;
    switch (op) {
      case kOpNop:
      case kOpFloat:
      case kOpDouble:
      case kOpFloatArray:
      case kOpDoubleArray: continue;
      case kOpNot:
      case kOpComplement:
      case kOpPlus:
      case kOpNegate:
        if (!ApplyUnary(s, op)) return 16;
        continue;
#define ZSDK_BINARY(OP) \
  case OP:              \
    if (!ApplyBinary<OP>(s, environment)) return 16; \
    continue;
      ZSDK_BINARY(kOpMultiply)
      ZSDK_BINARY(kOpDivide)
      ZSDK_BINARY(kOpModulo)
      ZSDK_BINARY(kOpAdd)
      ZSDK_BINARY(kOpSubtract)
      ZSDK_BINARY(kOpEqual)
      ZSDK_BINARY(kOpNotEqual)
      ZSDK_BINARY(kOpGreater)
      ZSDK_BINARY(kOpLess)
      ZSDK_BINARY(kOpGreaterEqual)
      ZSDK_BINARY(kOpLessEqual)
      ZSDK_BINARY(kOpEqualNoCase)
      ZSDK_BINARY(kOpNotEqualNoCase)
      ZSDK_BINARY(kOpMatch)
      ZSDK_BINARY(kOpNotMatch)
      ZSDK_BINARY(kOpMatchNoCase)
      ZSDK_BINARY(kOpNotMatchNoCase)
      ZSDK_BINARY(kOpBitAnd)
      ZSDK_BINARY(kOpBitXor)
      ZSDK_BINARY(kOpBitOr)
      ZSDK_BINARY(kOpShiftLeft)
      ZSDK_BINARY(kOpShiftRight)
      ZSDK_BINARY(kOpAnd)
      ZSDK_BINARY(kOpOr)
#undef ZSDK_BINARY
      case kOpBool:
      case kOpInt8:
      case kOpUInt8:
      case kOpChar: status = PushScalar<uint8_t>(s, op, p, end); break;
      case kOpInt16:
      case kOpUInt16:
      case kOpWChar: status = PushScalar<uint16_t>(s, op, p, end); break;
      case kOpInt32:
      case kOpUInt32: status = PushScalar<uint32_t>(s, op, p, end); break;
      case kOpInt64:
      case kOpUInt64: status = PushScalar<uint64_t>(s, op, p, end); break;
      case kOpString:
      case kOpWString:
      case kOpBlob:
      case kOpInt8Array:
      case kOpUInt8Array:
      case kOpInt16Array:
      case kOpUInt16Array:
      case kOpInt32Array:
      case kOpUInt32Array:
      case kOpInt64Array:
      case kOpUInt64Array:
      case kOpCharArray:
      case kOpWCharArray: status = PushData(s, op, p, end); break;
      case kOpStringArray:
      case kOpWStringArray:
      case kOpBlobArray: status = PushTextArray(s, op, p, end); break;
      case kOpAndSkip:
      case kOpOrSkip: status = Skip(s, op, p, end); break;
      case kOpCall: status = Call(s, context, p, end); break;
      default: return 16;
    }
    if (status != 0) return status;
  }
  if (s.top != s.base + 1) return 16;
  CopyValue(result, *s.base);
  return 0;
}

}  // namespace

uint32_t Prepare(uint8_t* buffer, uint64_t size) {
  const uint64_t start = CodeStart(buffer, size);
  if (start == 0) return 16;
  bool hasArrays = false;
  if (!WalkCode(buffer, size, start, Pass::kCheck, &hasArrays)) return 16;
  if (hasArrays) WalkCode(buffer, size, start, Pass::kConvert, &hasArrays);
  return 0;
}

uint32_t Run(StackValue* stack, uint64_t capacity, const uint8_t* buffer, uint64_t size, const RunContext* context,
             StackValue* result) {
  if (stack == nullptr || result == nullptr) return 16;
  const uint64_t start = CodeStart(buffer, size);
  if (start == 0 || start == size) return 16;
  const uint64_t slots = std::min(capacity, kStackSlots);
  const Stack s{stack, stack, stack + (slots == 0 ? 0 : slots - 1)};
  return Execute(s, buffer + start, buffer + size, context, result);
}

}  // namespace Z::Expr
