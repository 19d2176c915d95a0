/*
 * Compares and combines typed values for callers outside the virtual machine's loop, and holds the
 * text and blob comparisons that the inline core leaves out of line. The Core half takes two
 * values and yields a relation, or a bool with an accepted flag. The outer half checks operand
 * count and opcode, calls Core and turns the outcome into a typed result and a status. The named
 * comparisons report a pair they do not take as 16, while ApplyOperator gives such a pair the
 * operator's default and 0.
 */
#include "expr/Operators.h"

#include <algorithm>
#include <cstring>

#include "cx/UTF8Wildcard.h"
#include "expr/CompareNoCase.h"
#include "expr/OperatorCore.h"
#include "expr/WideWildcard.h"

namespace Z::Expr {
namespace Core {
namespace {

// A text's data, an empty one standing in for a function's null.
const void* TextData(const StackValue& v) {
  // One zero char16_t serves both widths, since its first byte is a NUL too. The comparisons below
  // stop at a NUL, so a null with a non-zero length is not read past this element.
  static const char16_t kEmpty[1] = {0};
  return v.data != nullptr ? v.data : kEmpty;
}

// Texts are equal up to their first NUL when their lengths are.
Relation RelateStrings(const StackValue& left, const StackValue& right) {
  if (left.value != right.value) return Relation::kDifferent;
  const auto* l = static_cast<const char*>(TextData(left));
  const auto* r = static_cast<const char*>(TextData(right));
  // With length 3, "a\0b" and "a\0c" are the same, because strncmp stops at the NUL.
  return std::strncmp(l, r, left.value) == 0 ? Relation::kSame : Relation::kDifferent;
}

Relation RelateWideStrings(const StackValue& left, const StackValue& right) {
  if (left.value != right.value) return Relation::kDifferent;
  for (uint64_t i = 0; i < left.value; ++i) {
    const auto l = LoadElement<char16_t>(TextData(left), i);
    if (l != LoadElement<char16_t>(TextData(right), i)) return Relation::kDifferent;
    // A NUL in both texts ends the comparison, which keeps the rule of the narrow texts.
    if (l == 0) break;
  }
  return Relation::kSame;
}

// Bytes as unsigned values over the common length; then the shorter blob is the smaller.
Relation RelateBlobs(const StackValue& left, const StackValue& right) {
  const uint64_t common = std::min(left.value, right.value);
  // memcmp must not be given null pointers even for zero bytes, so an empty common part counts as
  // equal without the call.
  const int order = common == 0 ? 0 : std::memcmp(left.data, right.data, common);
  if (order != 0) return FromOrder(order);
  // {1, 2} against {1, 2, 0} ties over two bytes and is kLess by its length.
  return FromOrder(left.value < right.value ? -1 : (left.value > right.value ? 1 : 0));
}

}  // namespace

// Relate has found the tags equal and sends three kinds here, so the left tag decides and the
// default is the blob.
Relation RelateData(const StackValue& left, const StackValue& right) {
  switch (left.tag) {
    case kOpString: return RelateStrings(left, right);
    case kOpWString: return RelateWideStrings(left, right);
    default: return RelateBlobs(left, right);
  }
}

bool EqualNoCase(const Nano::Environment* environment, const StackValue& left, const StackValue& right,
                 bool* accepted) {
  *accepted = left.tag == right.tag;
  // A refused pair makes both === and !== false in CompareOperator, so the two are not opposites
  // there.
  if (!*accepted) return false;
  switch (left.tag) {
    case kOpChar:
      return Str::LowerCharA(static_cast<char>(left.value)) == Str::LowerCharA(static_cast<char>(right.value));
    case kOpWChar:
      return Str::LowerCharW(environment, static_cast<char16_t>(left.value)) ==
             Str::LowerCharW(environment, static_cast<char16_t>(right.value));
    case kOpString:
      // The comparison is handed no lengths, so unequal ones are settled before it.
      return left.value == right.value &&
             Str::CompareNoCaseA(environment, static_cast<const char*>(TextData(left)),
                                 static_cast<const char*>(TextData(right))) == 0;
    case kOpWString:
      return left.value == right.value &&
             Str::CompareNoCaseW(environment, static_cast<const char16_t*>(TextData(left)),
                                 static_cast<const char16_t*>(TextData(right))) == 0;
    default:
      *accepted = false;
      return false;
  }
}

bool Matches(const StackValue& text, const StackValue& pattern, bool ignoreCase,
             const Nano::Environment* environment, bool* accepted) {
  *accepted = text.tag == pattern.tag && (text.tag == kOpString || text.tag == kOpWString);
  // A null text or pattern matches nothing, whatever the other side holds, yet the pair stays
  // accepted: !# and !## then give true.
  if (!*accepted || text.data == nullptr || pattern.data == nullptr) return false;
  if (text.tag == kOpString) {
    const auto* t = static_cast<const char*>(text.data);
    const auto* p = static_cast<const char*>(pattern.data);
    return Str::UTF8WildcardMatch(t, t + text.value, p, p + pattern.value, ignoreCase);
  }
  const auto* t = static_cast<const char16_t*>(text.data);
  const auto* p = static_cast<const char16_t*>(pattern.data);
  return Str::WideWildcardMatch(t, t + text.value, p, p + pattern.value, ignoreCase, environment);
}

}  // namespace Core

namespace {

// One comparison routine: count 2, then the pair's relation read by the operator.
template <typename Decide>
uint32_t Compare(const StackValue* operands, uint8_t count, StackValue* result, Decide decide) {
  bool accepted = false;
  // With another count decide is not called, so no operand is read and accepted stays false.
  const bool answer = count == 2 && decide(operands[0], operands[1], &accepted);
  *result = BoolValue(accepted && answer);
  return accepted ? 0 : 16;
}

bool Relates(const StackValue& left, const StackValue& right, bool* accepted, Core::Relation wanted) {
  const Core::Relation r = Core::Relate(left, right);
  // Equality takes any related pair, so two differing texts give false with status 0. The ordered
  // tests refuse texts: "a" > "b" relates as kDifferent, which gives false with 16.
  if (wanted == Core::Relation::kEqual) {
    *accepted = r != Core::Relation::kNone;
    return Core::Equal(r);
  }
  *accepted = Core::Ordered(r);
  return r == wanted;
}

}  // namespace

uint32_t ApplyOperator(uint32_t opcode, const Nano::Environment* options, const StackValue* operands,
                       uint8_t count, StackValue* result) {
  // Opcode and count have to agree: kOpNegate with two operands falls through to 16.
  if (IsUnaryOpcode(opcode) && count == 1) {
    *result = Core::Unary(opcode, operands[0]);
    return 0;
  }
  if (IsBinaryOpcode(opcode) && count == 2) {
    *result = Core::Binary(opcode, options, operands[0], operands[1]);
    return 0;
  }
  return 16;
}

// == folds no letter case, so the environment is unused; the parameter gives the six comparisons
// one signature.
uint32_t CompareEqual(const Nano::Environment*, const StackValue* operands, uint8_t count, StackValue* result) {
  return Compare(operands, count, result, [](const StackValue& l, const StackValue& r, bool* accepted) {
    return Relates(l, r, accepted, Core::Relation::kEqual);
  });
}

uint32_t CompareGreater(const Nano::Environment*, const StackValue* operands, uint8_t count, StackValue* result) {
  return Compare(operands, count, result, [](const StackValue& l, const StackValue& r, bool* accepted) {
    return Relates(l, r, accepted, Core::Relation::kGreater);
  });
}

uint32_t CompareLess(const Nano::Environment*, const StackValue* operands, uint8_t count, StackValue* result) {
  return Compare(operands, count, result, [](const StackValue& l, const StackValue& r, bool* accepted) {
    return Relates(l, r, accepted, Core::Relation::kLess);
  });
}

uint32_t CompareEqualNoCase(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                            StackValue* result) {
  return Compare(operands, count, result, [options](const StackValue& l, const StackValue& r, bool* accepted) {
    return Core::EqualNoCase(options, l, r, accepted);
  });
}

// The left operand is the text and the right one the pattern, so the two cannot be swapped.
uint32_t MatchWildcard(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                       StackValue* result) {
  return Compare(operands, count, result, [options](const StackValue& l, const StackValue& r, bool* accepted) {
    return Core::Matches(l, r, false, options, accepted);
  });
}

uint32_t MatchWildcardNoCase(const Nano::Environment* options, const StackValue* operands, uint8_t count,
                             StackValue* result) {
  return Compare(operands, count, result, [options](const StackValue& l, const StackValue& r, bool* accepted) {
    return Core::Matches(l, r, true, options, accepted);
  });
}

// Both values are read as signed: a uint64 of 2^64 - 2 divided by 2 is -2 / 2, which gives -1. A
// pair that is not two integers still returns 0, unlike in the comparisons.
uint32_t Divide(const Nano::Environment*, const StackValue* operands, uint8_t count, StackValue* result) {
  if (count != 2) return 16;
  *result = Core::NumberOperator(kOpDivide, operands[0], operands[1]);
  return 0;
}

// The remainder takes the sign of the left operand, so -7 % 3 is -1.
uint32_t Modulo(const Nano::Environment*, const StackValue* operands, uint8_t count, StackValue* result) {
  if (count != 2) return 16;
  *result = Core::NumberOperator(kOpModulo, operands[0], operands[1]);
  return 0;
}

}  // namespace Z::Expr
