/*
 * Answers questions about the properties of a process and its ancestors, first while compiling and
 * then while running. Resolve turns a name into an id, CompileCall checks the argument nodes
 * already in the program and appends the call node, and Call later carries out that id on the
 * evaluated arguments. Prop looks a name up through the whole tree, while ChainMatch visits the
 * levels one by one; both turn what they find into a stack value with PropValue. The result must
 * not overlap the arguments, because it is preset before they are read.
 */
#include "expr/PropsFunction.h"

#include <cstring>

#include "expr/Operators.h"
#include "process/ITree.h"
#include "values/IProps.h"
#include "values/PropAccess.h"

namespace Z::Expr {
namespace {

// The twelve operator texts and what each asks of the machine's comparisons.
using Comparison = uint32_t (*)(const Nano::Environment*, const StackValue*, uint8_t, StackValue*);
struct ChainOperator {
  const char* text;
  Comparison compare;
  bool negated;
};
// Six comparisons serve twelve operators, the second of each pair being the first one denied. So
// ">=" is "not less": for 5 >= 5 CompareLess answers false and the negation makes it a match.
constexpr ChainOperator kChainOperators[] = {
    {"==", CompareEqual, false},         {"!=", CompareEqual, true},
    {">", CompareGreater, false},        {"<", CompareLess, false},
    {">=", CompareLess, true},           {"<=", CompareGreater, true},
    {"===", CompareEqualNoCase, false},  {"!==", CompareEqualNoCase, true},
    {"##", MatchWildcard, false},        {"!#", MatchWildcard, true},
    {"###", MatchWildcardNoCase, false}, {"!##", MatchWildcardNoCase, true},
};

const ChainOperator* FindOperator(const StackValue& text) {
  const uint16_t length = ArrayCount(text);
  for (const ChainOperator& op : kChainOperators) {
    // The length must agree first: it keeps "==" from matching the start of "===", and an empty
    // text with a null address never reaches memcmp.
    if (std::strlen(op.text) == length && std::memcmp(op.text, text.data, length) == 0) return &op;
  }
  return nullptr;
}

// A narrow text argument as the NUL-terminated name the chain looks up: every text the machine
// hands out ends in its terminator.
const char* NameOf(const StackValue& v) { return v.data != nullptr ? static_cast<const char*>(v.data) : ""; }

bool IsNarrowTextLiteral(const OpNode* node) { return node->opcode == kOpString; }

// A start level or level count: an integer, a negative signed one reading as `negative`.
bool LevelArgument(const StackValue& v, uint64_t negative, uint64_t* out) {
  // The sign only matters for signed tags. As a start level -3 becomes 0, as a level count -1
  // becomes all levels, while a large unsigned number stays large.
  if (!IsIntegerTag(v.tag)) return false;
  const uint64_t n = WidenKnownInteger(v);
  *out = IsSignedIntegerTag(v.tag) && static_cast<int64_t>(n) < 0 ? negative : n;
  return true;
}

// The defaults "prop" hands back as they are: scalars, texts, blobs and every array but the
// float ones.
bool IsCopiedDefault(uint32_t tag) {
  return (tag >= kOpBool && tag <= kOpUInt64) ||
         (tag >= kOpChar && tag <= kOpBlobArray && tag != kOpFloatArray && tag != kOpDoubleArray);
}
bool IsFloatTag(uint32_t tag) {
  return tag == kOpFloat || tag == kOpDouble || tag == kOpFloatArray || tag == kOpDoubleArray;
}

// The preset false is also the answer for a float default, which passes through the branches below
// without setting anything. The default's tag is read only when count is 2, as there is no second
// argument otherwise.
uint32_t Prop(Props::ITree* tree, uint8_t count, const StackValue* arguments, StackValue* result) {
  *result = BoolValue(false);
  if (arguments[0].tag != kOpString) return 16;
  const Props::IProp* prop = tree != nullptr ? tree->Find(NameOf(arguments[0])) : nullptr;
  // A property that exists wins over the default even when its type has no stack form: the call
  // then ends with 16 and the preset false.
  if (prop != nullptr) return PropValue(prop, result) ? 0 : 16;
  if (count == 1) {
    *result = NoValue();
  } else if (IsCopiedDefault(arguments[1].tag)) {
    CopyValue(result, arguments[1]);
  } else if (!IsFloatTag(arguments[1].tag)) {
    *result = NoValue();
  }
  return 0;
}

uint32_t ChainMatch(const Nano::Environment* environment, Props::ITree* tree, uint8_t count,
                    const StackValue* arguments, StackValue* result) {
  *result = BoolValue(false);
  if (arguments[0].tag != kOpString || arguments[1].tag != kOpString) return 16;
  const uint64_t levels = tree != nullptr ? tree->Count() : 0;
  uint64_t start = 0;
  uint64_t remaining = levels;
  if (count >= 4 && !LevelArgument(arguments[3], 0, &start)) return 16;
  if (count >= 5 && !LevelArgument(arguments[4], levels, &remaining)) return 16;
  if (remaining > levels) remaining = levels;
  const ChainOperator* op = FindOperator(arguments[1]);
  // The operator is checked before the levels are visited, so an unknown one gives 16 even on an
  // empty chain.
  if (op == nullptr) return 16;
  const char* name = NameOf(arguments[0]);
  // Each level visited uses up one of the remaining ones, also when it lacks the property. With 4
  // levels, start 1 and count 2, levels 1 and 2 are examined; a start of 4 or more examines none
  // and leaves false.
  for (uint64_t level = start; level < levels && remaining != 0; ++level, --remaining) {
    const Props::IProps* props = tree->At(level);
    const Props::IProp* prop = props != nullptr ? props->GetProp(name, nullptr) : nullptr;
    StackValue pair[2];
    if (prop == nullptr || !PropValue(prop, &pair[0])) continue;
    // The property is the left operand and the argument the right one, so "<" asks whether the
    // property is less than the given value.
    CopyValue(&pair[1], arguments[2]);
    StackValue compared{};
    // A failed comparison skips the level before the negation is applied; otherwise "!=" would
    // report a match for values that could not be compared.
    if (op->compare(environment, pair, 2, &compared) != 0) continue;
    if (Truth(compared) != op->negated) {
      *result = BoolValue(true);
      return 0;
    }
  }
  return 0;
}

}  // namespace

bool PropValue(const Props::IProp* prop, StackValue* out) {
  const uint32_t type = prop->GetType();
  // A single value's tag is its code plus 95, an array's its code plus 94.
  constexpr uint32_t kSingleShift = uint32_t{kOpBool} - Props::kTypeBool;
  // Code 17 lies between blob (16) and the first array here (18), but tags 111 and 112 are
  // neighbours, so the shift is one smaller: 18 becomes 112 and 32 becomes 126.
  constexpr uint32_t kArrayShift = uint32_t{kOpInt8Array} - Props::kTypeInt8Array;
  if ((type >= Props::kTypeBool && type <= Props::kTypeUInt64) || type == Props::kTypeChar ||
      type == Props::kTypeWChar) {
    *out = ScalarValue(type + kSingleShift, Props::ScalarBits(prop, type));
    return true;
  }
  uint32_t tag = 0;
  if (type >= Props::kTypeString && type <= Props::kTypeBlob) {
    tag = type + kSingleShift;
  } else if ((type >= Props::kTypeInt8Array && type <= Props::kTypeUInt64Array) ||
             (type >= Props::kTypeCharArray && type <= Props::kTypeBlobArray)) {
    tag = type + kArrayShift;
  } else {
    // Nothing has been written to out yet, so the caller's preset result survives.
    return false;
  }
  const Props::View* view = Props::CountedView(prop, type);
  *out = DataValue(tag, view->length, view->data);
  // Only these arrays have an entry table, so the other tags keep the value as DataValue made it.
  if (IsTextArrayOpcode(tag)) out->value |= kPackedViewEntries;
  return true;
}

uint32_t PropsFunction::Resolve(const char* name, uint16_t, uint64_t, uint16_t* id, uint8_t* minArguments,
                                uint8_t* maxArguments) {
  return ResolveName(FunctionNames(kFnProp, kFnPropChainMatch), name, id, minArguments, maxArguments);
}

uint32_t PropsFunction::CompileCall(uint16_t id, uint64_t, uint8_t argumentCount, Program* program) {
  switch (id) {
    case kFnProp: {
      if (argumentCount < 1 || argumentCount > 2 || argumentCount > program->count) return 16;
      uint64_t places[2] = {0, 0};
      if (const uint32_t located = LocateArguments(program, argumentCount, places)) return located;
      // Places run from the last argument to the first, so the name is at argumentCount - 1. It
      // has to be located because the default may take several nodes, as 1 + 2 takes three.
      if (!IsNarrowTextLiteral(program->nodes[places[argumentCount - 1]])) return 16;
      // Minimum and maximum are both the actual count, so a call written with one argument is
      // recorded with the bounds 1 and 1.
      return AppendCall(program, kFnProp, argumentCount, argumentCount, argumentCount);
    }
    case kFnPropExists:
      if (argumentCount != 1 || program->count == 0) return 16;
      // The last node is the root of the only argument; if it is a text literal, it is the whole
      // argument, and a computed name shows an operator or call here instead.
      if (!IsNarrowTextLiteral(program->nodes[program->count - 1])) return 16;
      return AppendCall(program, kFnPropExists, 1, 1, 1);
    case kFnPropParentsCount:
      if (argumentCount != 0) return 16;
      return AppendCall(program, kFnPropParentsCount, 0, 0, 0);
    case kFnPropChainMatch:
      if (argumentCount < 3 || argumentCount > 5 || argumentCount > program->count) return 16;
      // The name and operator may be computed here, so their type is left for ChainMatch to check
      // at run time.
      return AppendCall(program, kFnPropChainMatch, argumentCount, 3, 5);
    default: return 2;
  }
}

uint32_t PropsFunction::Call(uint16_t id, uint64_t context, uint8_t argumentCount, StackValue* stack, uint64_t depth,
                             StackValue* result) {
  auto* tree = reinterpret_cast<Props::ITree*>(static_cast<uintptr_t>(context));
  // A stack holding fewer values than the call claims gives null, which each case that reads
  // arguments turns into 16.
  const StackValue* arguments = argumentCount <= depth ? CallArguments(stack, depth, argumentCount) : nullptr;
  switch (id) {
    case kFnPropParentsCount:
      if (argumentCount != 0) {
        *result = ScalarValue(kOpUInt16, 0);
        return 16;
      }
      *result = ScalarValue(kOpUInt16, tree != nullptr ? tree->Count() : 0);
      return 0;
    case kFnPropExists:
      *result = BoolValue(false);
      if (argumentCount != 1 || arguments == nullptr || arguments[0].tag != kOpString) return 16;
      *result = BoolValue(tree != nullptr && tree->Find(NameOf(arguments[0])) != nullptr);
      return 0;
    case kFnProp:
      if (argumentCount < 1 || argumentCount > 2 || arguments == nullptr) {
        *result = BoolValue(false);
        return 16;
      }
      return Prop(tree, argumentCount, arguments, result);
    case kFnPropChainMatch:
      if (argumentCount < 3 || argumentCount > 5 || arguments == nullptr) {
        *result = BoolValue(false);
        return 16;
      }
      return ChainMatch(GetAllocator(), tree, argumentCount, arguments, result);
    default: return 2;
  }
}

}  // namespace Z::Expr
