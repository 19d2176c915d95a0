#include "expr/VirtualMachine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "expr/OperatorCore.h"

// Label addresses (a GNU extension that g++, clang and MinGW's g++ have) let every handler
// jump to the next one itself.
#if defined(__GNUC__)
#define ZSDK_EXPR_LABEL_ADDRESSES 1
#else
#define ZSDK_EXPR_LABEL_ADDRESSES 0
#endif

// Hides from the compiler what it knows of a register's value, so that after a call it makes
// what it needs from the machine's registers again instead of keeping copies across the call.
#if defined(__GNUC__)
#define ZSDK_EXPR_FORGET(value) asm("" : "+r"(value))
#else
#define ZSDK_EXPR_FORGET(value) static_cast<void>(0)
#endif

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
ZSDK_EXPR_INLINE uint64_t CodeStart(const uint8_t* buffer, uint64_t size) {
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

// Where the switch sends each opcode; the threaded form jumps through label addresses listed by
// opcode instead. Each operator has a handler of its own, so that its type checks are
// compiled for it alone.
#define ZSDK_EXPR_HANDLERS(X)                                                                     \
  X(Invalid) X(Nop) X(Not) X(Complement) X(Plus) X(Negate) X(Multiply) X(Divide) X(Modulo) X(Add) \
  X(Subtract) X(Equal) X(NotEqual) X(Greater) X(Less) X(GreaterEqual) X(LessEqual) X(EqualNoCase)  \
  X(NotEqualNoCase) X(Match) X(NotMatch) X(MatchNoCase) X(NotMatchNoCase) X(BitAnd) X(BitXor)      \
  X(BitOr) X(ShiftLeft) X(ShiftRight) X(And) X(Or) X(Scalar1) X(Scalar2) X(Scalar4) X(Scalar8)     \
  X(Data) X(TextArray) X(AndSkip) X(OrSkip) X(Call)

enum Handler : uint8_t {
#define ZSDK_EXPR_ENUM(name) kDo##name,
  ZSDK_EXPR_HANDLERS(ZSDK_EXPR_ENUM)
#undef ZSDK_EXPR_ENUM
};

constexpr Handler HandlerOf(uint32_t op) {
  if (op == kOpNop || IsUnwrittenOpcode(op)) return kDoNop;
  // The operators' handlers lie in opcode order right behind kDoNop.
  if (IsOperatorOpcode(op)) return static_cast<Handler>(kDoNop + static_cast<int>(op));
  switch (kKinds[op]) {
    case Kind::kScalar1: return kDoScalar1;
    case Kind::kScalar2: return kDoScalar2;
    case Kind::kScalar4: return kDoScalar4;
    case Kind::kScalar8: return kDoScalar8;
    case Kind::kData: return kDoData;
    case Kind::kTextArray: return kDoTextArray;
    case Kind::kSkip: return op == kOpAndSkip ? kDoAndSkip : kDoOrSkip;
    case Kind::kCall: return kDoCall;
    default: return kDoInvalid;
  }
}

static_assert(HandlerOf(kOpMultiply) == kDoMultiply && HandlerOf(kOpOr) == kDoOr, "operators in opcode order");

constexpr std::array<Handler, 256> kHandlers = [] {
  std::array<Handler, 256> handlers{};
  for (uint32_t op = 0; op < 256; ++op) handlers[op] = HandlerOf(op);
  return handlers;
}();

// The table's entries after the first, for a call the first passed on: its opcode at the
// offset from at, its result slot the one at the depth.
[[gnu::noinline]] uint32_t OfferToLaterEntries(const RunContext* table, const uint8_t* at, uint64_t offset,
                                                StackValue* stack, StackValue* slot) {
  const uint8_t* call = at + offset;
  const uint16_t id = Read<uint16_t>(call + 1);
  const uint8_t arguments = call[3];
  const auto depth = static_cast<uint64_t>(slot - stack);
  for (uint16_t i = 1; i < table->count; ++i) {
    const FunctionEntry& entry = table->entries[i];
    if (entry.function == nullptr) continue;
    const uint32_t status = entry.function->Call(id, entry.context, arguments, stack, depth, slot);
    if (status != 2) return status;
  }
  return 2;
}

// What a run asks its calls of, kept in the machine's frame: the table, and its first entry,
// which takes most calls (a table without entries has a count of 0 and no first function).
struct Calls {
  const RunContext* table;
  IFunction* first;
  uint64_t firstContext;
  uint16_t count;
};

ZSDK_EXPR_INLINE Calls CallsOf(const RunContext* context) {
  if (context == nullptr || context->entries == nullptr || context->count == 0) return Calls{context, nullptr, 0, 0};
  return Calls{context, context->entries[0].function, context->entries[0].context, context->count};
}

// Asks the table's first entry for the call whose opcode is at call, the result going to the
// slot at the depth (cleared first, so an entry that claims the call without a value leaves
// none); 2 when the table has no entries.
ZSDK_EXPR_INLINE uint32_t CallFirst(const Calls& calls, const uint8_t* call, StackValue* stack, StackValue* slot) {
  slot->tag = 0;
  if (calls.first == nullptr) return 2;
  return calls.first->Call(Read<uint16_t>(call + 1), calls.firstContext, call[3], stack,
                           static_cast<uint64_t>(slot - stack), slot);
}

// Offers the call whose opcode lies at the offset from at to the table's entries in order. The
// first entry is asked here and the others out of line, so that the machine's registers are
// all that lives across the call: the code position, not the call's, is handed on.
ZSDK_EXPR_INLINE uint32_t CallTable(const Calls& calls, const uint8_t* at, uint64_t offset, StackValue* stack,
                                    StackValue* slot) {
  const uint32_t status = CallFirst(calls, at + offset, stack, slot);
  if (status != 2) return status;
  return calls.count > 1 ? OfferToLaterEntries(calls.table, at, offset, stack, slot) : 2;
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

// The bytes behind a text, blob or number or character array literal whose length or count is
// at p, or 0 when it does not fit in the code or a text lacks its terminator.
inline uint64_t DataBytes(uint32_t op, const uint8_t* p, const uint8_t* end) {
  const auto left = static_cast<uint64_t>(end - p);
  if (left < 2) return 0;
  const uint64_t count = Read<uint16_t>(p);
  const uint32_t width = ArrayElementWidth(op);
  const uint64_t bytes = width != 0 ? width * count : TextElementSize(op, count);
  if (bytes > left - 2 || !Terminated(op, p + 2, count)) return 0;
  return 2 + bytes;
}

ZSDK_EXPR_INLINE void Push(StackValue*& top, uint32_t tag, uint64_t value, const void* data) {
  top->tag = tag;
  top->value = value;
  top->data = data;
  ++top;
}

ZSDK_EXPR_INLINE void SetBool(StackValue* slot, bool b) {
  slot->tag = kOpBool;
  slot->value = b ? 1 : 0;
  slot->data = nullptr;
}

// ==, !=, >, <, >= and <= (10-15) on two integers, the operator given at run time: the pair's
// relation (less 0, equal 1, greater 2) picks a bit of the operator's three.
inline constexpr uint32_t kRelationBits = 0b011'110'001'100'101'010;

ZSDK_EXPR_INLINE bool Compared(uint32_t op, const Core::IntegerPair& pair) {
  const uint32_t relation = static_cast<uint32_t>(pair.left > pair.right) + (pair.left >= pair.right);
  return ((kRelationBits >> (3 * (op - kOpEqual) + relation)) & 1) != 0;
}

ZSDK_EXPR_INLINE bool CompareIntegers(uint32_t op, const StackValue& left, const StackValue& right) {
  return Compared(op, Core::OrderingPair(left, right));
}

// CompareIntegers with a wide number literal on the right, its tag and bits read from the code:
// a literal needs no widening.
ZSDK_EXPR_INLINE bool CompareWithLiteral(uint32_t op, const StackValue& left, uint32_t tag, uint64_t bits) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (static_cast<uint32_t>(left.tag - kOpInt64) < 2) {
    const uint64_t flip = (left.tag & tag) == kOpUInt64 ? 0 : kSign;
    return Compared(op, {left.value ^ flip, bits ^ flip});
  }
  const uint32_t pair = (left.tag - kOpInt8) * 8 + (tag - kOpInt8);
  const uint64_t flip = ((Core::kUnsignedPairs >> pair) & 1) != 0 ? 0 : kSign;
  return Compared(op, {WidenKnownInteger(left) ^ flip, bits ^ flip});
}

// CompareWithLiteral for an int64 on the left, which orders as signed beside either literal.
ZSDK_EXPR_INLINE bool CompareInt64WithLiteral(uint32_t op, uint64_t left, uint64_t bits) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return Compared(op, {left ^ kSign, bits ^ kSign});
}

// The arithmetic an integer and a wide number literal are fused for: + - & |.
ZSDK_EXPR_INLINE bool IsFusedArithmetic(uint32_t op) {
  constexpr uint32_t kFused = (1u << kOpAdd) | (1u << kOpSubtract) | (1u << kOpBitAnd) | (1u << kOpBitOr);
  return op < 32 && ((kFused >> op) & 1) != 0;
}

ZSDK_EXPR_INLINE uint64_t FusedArithmetic(uint32_t op, uint64_t left, uint64_t right) {
  if (op == kOpAdd) return left + right;
  if (op == kOpSubtract) return left - right;
  return op == kOpBitAnd ? (left & right) : (left | right);
}

// Every pair the handlers do not take inline: the result over the left operand.
// The run table's environment is looked up here, so that the machine keeps no register for it.
[[gnu::noinline]] void ApplyOutOfLine(uint32_t op, const RunContext* context, StackValue* left) {
  const Nano::Environment* environment = context != nullptr ? context->environment : nullptr;
  CopyValue(left, Core::Binary(op, environment, left[0], left[1]));
}

// One evaluation. The machine's registers are the code position p (at an opcode byte), the
// slot above the top value (where results are made), the top's limit (one slot below the end of
// the stack), the stack's base and the end of the code: few enough to stay in the registers a
// call leaves alone. What calls need stays in the frame.
//
// Threaded, every handler jumps to the next through an indirect jump of its own, which the
// processor predicts per handler, and carries out the instructions that usually follow its own
// where a plain branch can tell them: a dispatch costs more than a branch, and a value handed
// on in place less than one written to the stack and read back. Those pairs are a wide number
// literal with the comparison or arithmetic behind it (the number taken where it lies) or with
// the call it is an argument of; a call with a literal comparison or arithmetic on its value,
// and the three together where the literal is the call's one argument; a bool result with a
// skip, && or || behind it. Each gives what its instructions give one after the other,
// failures included (a pair that would fail is left to the single handlers). Switched, one
// switch dispatches every instruction on its own: the plain machine, which compilers without
// label addresses build, and which tests hold the threaded one to.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"  // the switch's label, in the threaded form
#endif
template <bool Threaded>
uint32_t Execute(StackValue* stack, uint64_t capacity, const uint8_t* buffer, uint64_t size, const RunContext* context,
                 StackValue* result) {
  if (stack == nullptr || result == nullptr) return 16;
  const uint64_t start = CodeStart(buffer, size);
  if (start == 0 || start == size) return 16;
  const uint8_t* p = buffer + start;
  const uint8_t* const end = buffer + size;
  StackValue* const base = stack;
  // One value fewer than the slots, the slot above the top taking each result.
  StackValue* const limit = capacity >= kStackSlots ? stack + (kStackSlots - 1)
                                                    : stack + capacity - (capacity != 0 ? 1 : 0);
  StackValue* top = base;
  const Calls calls = CallsOf(context);

#if ZSDK_EXPR_LABEL_ADDRESSES
#define ZSDK_EXPR_4(label) label, label, label, label
#define ZSDK_EXPR_16(label) ZSDK_EXPR_4(label), ZSDK_EXPR_4(label), ZSDK_EXPR_4(label), ZSDK_EXPR_4(label)
  static const void* const kLabels[] = {
      // 0-28: no operation and the operators
      &&DoNop, &&DoNot, &&DoComplement, &&DoPlus, &&DoNegate, &&DoMultiply, &&DoDivide, &&DoModulo, &&DoAdd,
      &&DoSubtract, &&DoEqual, &&DoNotEqual, &&DoGreater, &&DoLess, &&DoGreaterEqual, &&DoLessEqual,
      &&DoEqualNoCase, &&DoNotEqualNoCase, &&DoMatch, &&DoNotMatch, &&DoMatchNoCase, &&DoNotMatchNoCase,
      &&DoBitAnd, &&DoBitXor, &&DoBitOr, &&DoShiftLeft, &&DoShiftRight, &&DoAnd, &&DoOr,
      // 29-95
      ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid),
      &&DoInvalid, &&DoInvalid, &&DoInvalid,
      // 96-104: bool, int8 ... uint64
      &&DoScalar1, &&DoScalar1, &&DoScalar1, &&DoScalar2, &&DoScalar2, &&DoScalar4, &&DoScalar4, &&DoScalar8,
      &&DoScalar8,
      // 105-108: float, double, char, wchar
      &&DoNop, &&DoNop, &&DoScalar1, &&DoScalar2,
      // 109-119: string, wstring, blob, the number arrays
      &&DoData, &&DoData, &&DoData, &&DoData, &&DoData, &&DoData, &&DoData, &&DoData, &&DoData, &&DoData,
      &&DoData,
      // 120-126: float[], double[], char[], wchar[], the text and blob arrays
      &&DoNop, &&DoNop, &&DoData, &&DoData, &&DoTextArray, &&DoTextArray, &&DoTextArray,
      // 127-239
      ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid),
      ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), ZSDK_EXPR_16(&&DoInvalid), &&DoInvalid,
      // 240, 241: and-skip, or-skip; 242-254; 255: call
      &&DoAndSkip, &&DoOrSkip, ZSDK_EXPR_4(&&DoInvalid), ZSDK_EXPR_4(&&DoInvalid), ZSDK_EXPR_4(&&DoInvalid),
      &&DoInvalid, &&DoCall,
  };
  static_assert(std::size(kLabels) == 256, "one label per opcode");
#undef ZSDK_EXPR_16
#undef ZSDK_EXPR_4
#define ZSDK_EXPR_NEXT()                                  \
  do {                                                    \
    if constexpr (Threaded) {                             \
      if (p == end) goto Finished;                        \
      goto* kLabels[*p];                                  \
    } else {                                              \
      goto Dispatch;                                      \
    }                                                     \
  } while (false)
#else
  static_assert(!Threaded, "threaded dispatch needs label addresses");
#define ZSDK_EXPR_NEXT() goto Dispatch
#endif

  // What follows an instruction that has just left the bool b on top: a skip is carried out
  // with it, && and || take b (as made) where it is; anything else is dispatched. A skip that
  // does not fit, or && and || short of a left operand, are left to their own handlers.
  bool made = false;
  // A call's value, in the slot above the arguments it replaces.
  const StackValue* value = nullptr;
#define ZSDK_EXPR_AFTER_BOOL(b)                                                       \
  do {                                                                                \
    if (!Threaded) {                                                                  \
    } else if (end - p > 4 && (*p | 1) == kOpOrSkip) {                                \
      const uint64_t distance = Read<uint32_t>(p + 1);                                \
      if (distance < 4 || distance > static_cast<uint64_t>(end - p) - 1) return 16;   \
      if ((b) == (*p == kOpOrSkip)) {                                                 \
        p += 1 + distance;                                                            \
        made = (b);                                                                   \
        goto Landed;                                                                  \
      }                                                                               \
      p += 5;                                                                         \
    } else if (p != end && static_cast<uint32_t>(*p - kOpAnd) < 2 && top - base >= 2) { \
      made = (b);                                                                     \
      goto Logical;                                                                   \
    }                                                                                 \
    ZSDK_EXPR_NEXT();                                                                 \
  } while (false)

  // The code holds at least one instruction.
#if ZSDK_EXPR_LABEL_ADDRESSES
  if constexpr (Threaded) goto* kLabels[*p];
#endif
  ZSDK_EXPR_NEXT();

  // The threaded form never comes here.
Dispatch:
  if (p == end) goto Finished;
  switch (kHandlers[*p]) {
#define ZSDK_EXPR_CASE(name) \
  case kDo##name:            \
    goto Do##name;
    ZSDK_EXPR_HANDLERS(ZSDK_EXPR_CASE)
#undef ZSDK_EXPR_CASE
  }

DoInvalid:
  return 16;

DoNop:
  ++p;
  ZSDK_EXPR_NEXT();

DoNot: {
  if (top == base) return 16;
  const bool b = top[-1].tag == kOpBool && !Truth(top[-1]);
  SetBool(top - 1, b);
  ++p;
  ZSDK_EXPR_AFTER_BOOL(b);
}

#define ZSDK_EXPR_UNARY(name)                            \
  Do##name : {                                           \
    if (top == base) return 16;                          \
    CopyValue(top - 1, Core::Unary(kOp##name, top[-1])); \
    ++p;                                                 \
    ZSDK_EXPR_NEXT();                                    \
  }
  ZSDK_EXPR_UNARY(Complement)
  ZSDK_EXPR_UNARY(Plus)
  ZSDK_EXPR_UNARY(Negate)
#undef ZSDK_EXPR_UNARY

  // Arithmetic: integers inline, any other pair gives int64 0.
#define ZSDK_EXPR_ARITHMETIC(name)                                         \
  Do##name : {                                                             \
    if (top - base < 2) return 16;                                         \
    CopyValue(top - 2, Core::NumberOperator(kOp##name, top[-2], top[-1])); \
    --top;                                                                 \
    ++p;                                                                   \
    ZSDK_EXPR_NEXT();                                                      \
  }
  ZSDK_EXPR_ARITHMETIC(Multiply)
  ZSDK_EXPR_ARITHMETIC(Divide)
  ZSDK_EXPR_ARITHMETIC(Modulo)
  ZSDK_EXPR_ARITHMETIC(Add)
  ZSDK_EXPR_ARITHMETIC(Subtract)
  ZSDK_EXPR_ARITHMETIC(BitAnd)
  ZSDK_EXPR_ARITHMETIC(BitXor)
  ZSDK_EXPR_ARITHMETIC(BitOr)
  ZSDK_EXPR_ARITHMETIC(ShiftLeft)
  ZSDK_EXPR_ARITHMETIC(ShiftRight)
#undef ZSDK_EXPR_ARITHMETIC

  // The comparisons: two integers inline, every other pair out of line.
#define ZSDK_EXPR_COMPARISON(name)                                 \
  Do##name : {                                                     \
    if (top - base < 2) return 16;                                 \
    StackValue* left = top - 2;                                    \
    bool b;                                                        \
    if (Core::BothIntegers(left[0], left[1])) {                    \
      b = CompareIntegers(kOp##name, left[0], left[1]);            \
      SetBool(left, b);                                            \
    } else {                                                       \
      ApplyOutOfLine(kOp##name, calls.table, left);                \
      b = Truth(*left);                                            \
    }                                                              \
    --top;                                                         \
    ++p;                                                           \
    ZSDK_EXPR_AFTER_BOOL(b);                                       \
  }
  ZSDK_EXPR_COMPARISON(Equal)
  ZSDK_EXPR_COMPARISON(NotEqual)
  ZSDK_EXPR_COMPARISON(Greater)
  ZSDK_EXPR_COMPARISON(Less)
  ZSDK_EXPR_COMPARISON(GreaterEqual)
  ZSDK_EXPR_COMPARISON(LessEqual)
#undef ZSDK_EXPR_COMPARISON

  // The letter-case-blind and wildcard comparisons, always out of line.
#define ZSDK_EXPR_TEXT_COMPARISON(name)                   \
  Do##name : {                                            \
    if (top - base < 2) return 16;                        \
    ApplyOutOfLine(kOp##name, calls.table, top - 2);      \
    --top;                                                \
    ++p;                                                  \
    ZSDK_EXPR_AFTER_BOOL(Truth(top[-1]));                 \
  }
  ZSDK_EXPR_TEXT_COMPARISON(EqualNoCase)
  ZSDK_EXPR_TEXT_COMPARISON(NotEqualNoCase)
  ZSDK_EXPR_TEXT_COMPARISON(Match)
  ZSDK_EXPR_TEXT_COMPARISON(NotMatch)
  ZSDK_EXPR_TEXT_COMPARISON(MatchNoCase)
  ZSDK_EXPR_TEXT_COMPARISON(NotMatchNoCase)
#undef ZSDK_EXPR_TEXT_COMPARISON

  // && or || at p on the bool made just now, on top, and the value below it.
  // Behind the operator a taken skip jumped past: the bool made is still on top, and often
  // meets the next skip.
Landed:
  ZSDK_EXPR_AFTER_BOOL(made);

Logical: {
  StackValue* left = top - 2;
  const bool bools = left->tag == kOpBool;
  const bool b = bools && (*p == kOpAnd ? Truth(*left) && made : Truth(*left) || made);
  SetBool(left, b);
  --top;
  ++p;
  ZSDK_EXPR_AFTER_BOOL(b);
}

#define ZSDK_EXPR_LOGICAL(name, both)                                         \
  Do##name : {                                                                \
    if (top - base < 2) return 16;                                            \
    StackValue* left = top - 2;                                               \
    const bool bools = left[0].tag == kOpBool && left[1].tag == kOpBool;      \
    const bool b = bools && (Truth(left[0]) both Truth(left[1]));             \
    SetBool(left, b);                                                         \
    --top;                                                                    \
    ++p;                                                                      \
    ZSDK_EXPR_AFTER_BOOL(b);                                                  \
  }
  ZSDK_EXPR_LOGICAL(And, &&)
  ZSDK_EXPR_LOGICAL(Or, ||)
#undef ZSDK_EXPR_LOGICAL

#define ZSDK_EXPR_SCALAR(bytes, type)          \
  DoScalar##bytes : {                          \
    if (end - p <= bytes) return 16;           \
    if (top >= limit) return 10;               \
    Push(top, *p, Read<type>(p + 1), nullptr); \
    p += 1 + bytes;                            \
    ZSDK_EXPR_NEXT();                          \
  }
  ZSDK_EXPR_SCALAR(1, uint8_t)
  ZSDK_EXPR_SCALAR(2, uint16_t)
  ZSDK_EXPR_SCALAR(4, uint32_t)
#undef ZSDK_EXPR_SCALAR

  // An int64 or uint64 literal, with what follows it where that fuses: the operator then takes
  // an integer on top and the literal as its operands, as the two instructions would.
DoScalar8: {
  const auto room = end - p;
  // The literal as a call's one argument, and a comparison or arithmetic with a wide literal
  // behind the call, where the code and the stack hold them all: the literal is written where
  // it goes, the value takes its slot, and top moves once.
  if (Threaded && room > 22 && p[9] == kOpCall && p[12] == 1 && top + 1 < limit) [[likely]] {
    top->tag = *p;
    top->value = Read<uint64_t>(p + 1);
    top->data = nullptr;
    uint32_t status = CallFirst(calls, p + 9, base, top + 1);
    ZSDK_EXPR_FORGET(p);
    ZSDK_EXPR_FORGET(top);
    if (status == 2 && calls.count > 1) [[unlikely]] status = OfferToLaterEntries(calls.table, p, 9, base, top + 1);
    if (status != 0) return status;
    const StackValue& called = top[1];
    const uint32_t op = p[22];
    if (static_cast<uint32_t>(p[13] - kOpInt64) < 2 && IsIntegerTag(called.tag)) [[likely]] {
      if (op - kOpEqual < 6) [[likely]] {
        const bool b = CompareWithLiteral(op, called, p[13], Read<uint64_t>(p + 14));
        SetBool(top, b);
        ++top;
        p += 23;
        ZSDK_EXPR_AFTER_BOOL(b);
      }
      if (IsFusedArithmetic(op)) {
        const uint64_t bits = FusedArithmetic(op, WidenKnownInteger(called), Read<uint64_t>(p + 14));
        ++top;
        p += 23;
        // A literal comparison behind takes the int64 where it is made: (flags & mask) != 0.
        if (end - p > 9 && static_cast<uint32_t>(*p - kOpInt64) < 2 && static_cast<uint32_t>(p[9] - kOpEqual) < 6 &&
            top < limit) {
          const bool b = CompareInt64WithLiteral(p[9], bits, Read<uint64_t>(p + 1));
          SetBool(top - 1, b);
          p += 10;
          ZSDK_EXPR_AFTER_BOOL(b);
        }
        CopyValue(top - 1, Int64Value(bits));
        ZSDK_EXPR_NEXT();
      }
    }
    CopyValue(top, called);
    ++top;
    p += 13;
    ZSDK_EXPR_NEXT();
  }
  if (room <= 8) return 16;
  if (top >= limit) return 10;
  if (Threaded && room > 9) {
    const uint32_t next = p[9];
    if (next == kOpCall) {
      Push(top, *p, Read<uint64_t>(p + 1), nullptr);
      p += 9;
      if (room < 13 || p[3] != 1) goto DoCall;
      // As the call's one argument the literal has passed the call's own checks.
      if (const uint32_t status = CallTable(calls, p, 0, base, top)) return status;
      value = top;
      --top;
      p += 4;
      goto Called;
    }
    if (top != base && IsIntegerTag(top[-1].tag)) {
      if (next - kOpEqual < 6) {
        const bool b = CompareWithLiteral(next, top[-1], *p, Read<uint64_t>(p + 1));
        SetBool(top - 1, b);
        p += 10;
        ZSDK_EXPR_AFTER_BOOL(b);
      }
      if (IsFusedArithmetic(next)) {
        const uint64_t left = WidenKnownInteger(top[-1]);
        CopyValue(top - 1, Int64Value(FusedArithmetic(next, left, Read<uint64_t>(p + 1))));
        p += 10;
        ZSDK_EXPR_NEXT();
      }
    }
  }
  Push(top, *p, Read<uint64_t>(p + 1), nullptr);
  p += 9;
  ZSDK_EXPR_NEXT();
}

DoData: {
  const uint32_t op = *p;
  const uint64_t bytes = DataBytes(op, p + 1, end);
  if (bytes == 0) return 16;
  if (top >= limit) return 10;
  Push(top, op, Read<uint16_t>(p + 1), p + 3);
  p += 1 + bytes;
  ZSDK_EXPR_NEXT();
}

DoTextArray: {
  const uint32_t op = *p;
  uint64_t count = 0;
  const uint8_t* behind = RunTextArray(p + 1, end, op, &count);
  if (behind == nullptr) return 16;
  if (top >= limit) return 10;
  Push(top, op, count, p + 3);
  p = behind;
  ZSDK_EXPR_NEXT();
}

  // And-skip jumps over the right operand when the bool on top is false, or-skip when it is
  // true, to the byte behind the matching operator; the bool stays as the operator's value.
#define ZSDK_EXPR_SKIP(name, jumpsOn)                                                   \
  Do##name : {                                                                          \
    const auto left = static_cast<uint64_t>(end - p) - 1;                               \
    if (top == base || top[-1].tag != kOpBool || left < 4) return 16;                   \
    const uint64_t distance = Read<uint32_t>(p + 1);                                    \
    if (distance < 4 || distance > left) return 16;                                     \
    if (Truth(top[-1]) == (jumpsOn)) {                                                  \
      p += 1 + distance;                                                                \
      ZSDK_EXPR_NEXT();                                                                 \
    }                                                                                   \
    p += 5;                                                                             \
    ZSDK_EXPR_NEXT();                                                                   \
  }
  ZSDK_EXPR_SKIP(AndSkip, false)
  ZSDK_EXPR_SKIP(OrSkip, true)
#undef ZSDK_EXPR_SKIP

DoCall: {
  if (end - p < 4) return 16;
  if (base + p[3] > top) return 16;
  if (p[3] == 0 && top >= limit) return 10;
  if (const uint32_t status = CallTable(calls, p, 0, base, top)) return status;
  // The count is read again rather than kept across the call.
  value = top;
  top -= p[3];
  p += 4;
}
  // The value replaces the arguments; a wide number literal and a comparison or arithmetic
  // behind the call take it from the result slot where it lies, as the literal's handler would
  // from the stack.
Called:
  if (Threaded && end - p > 9 && static_cast<uint32_t>(*p - kOpInt64) < 2 && top + 1 < limit &&
      IsIntegerTag(value->tag)) {
    const uint32_t next = p[9];
    if (next - kOpEqual < 6) {
      const bool b = CompareWithLiteral(next, *value, *p, Read<uint64_t>(p + 1));
      SetBool(top, b);
      ++top;
      p += 10;
      ZSDK_EXPR_AFTER_BOOL(b);
    }
    if (IsFusedArithmetic(next)) {
      const uint64_t left = WidenKnownInteger(*value);
      CopyValue(top, Int64Value(FusedArithmetic(next, left, Read<uint64_t>(p + 1))));
      ++top;
      p += 10;
      ZSDK_EXPR_NEXT();
    }
  }
  if (top != value) CopyValue(top, *value);
  ++top;
  ZSDK_EXPR_NEXT();
#undef ZSDK_EXPR_AFTER_BOOL
#undef ZSDK_EXPR_NEXT

Finished:
  if (top != base + 1) return 16;
  CopyValue(result, *base);
  return 0;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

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
  return Execute<ZSDK_EXPR_LABEL_ADDRESSES != 0>(stack, capacity, buffer, size, context, result);
}

uint32_t RunSwitched(StackValue* stack, uint64_t capacity, const uint8_t* buffer, uint64_t size,
                     const RunContext* context, StackValue* result) {
  return Execute<false>(stack, capacity, buffer, size, context, result);
}

}  // namespace Z::Expr
