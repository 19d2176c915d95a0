#pragma once
// The meaning of every operator on every pair of value types, inline so that the virtual
// machine's loop keeps the number and bool paths free of calls. Callers outside expr/ use
// expr/Operators.h. No operator fails on its values: a pair it does not take gives its default.
#include <cstdint>
#include <cstring>

#include "expr/StackValue.h"
#include "hub/NanoEnvironment.h"

namespace Z::Expr::Core {

// How two comparable values relate. Texts have no order, only kSame or kDifferent; kNone is a
// pair that no comparison takes.
enum class Relation : uint8_t { kNone, kLess, kEqual, kGreater, kSame, kDifferent };

ZSDK_EXPR_INLINE constexpr Relation FromOrder(int order) {
  return order < 0 ? Relation::kLess : (order > 0 ? Relation::kGreater : Relation::kEqual);
}

// Which 64-bit reading orders a pair of integers: the mathematical one, except that some
// pairs with a uint64 are read as signed or unsigned whole. The driver orders the same way,
// so the asymmetry stays: an int32 -1 is above every uint64, while an int8, int16 or int64
// beside a uint64, and a uint64 left of an int64, read the uint64 as signed.
constexpr bool OrdersUnsigned(uint32_t left, uint32_t right) {
  if (right == kOpUInt64) return left != kOpInt8 && left != kOpInt16 && left != kOpInt64;
  if (left == kOpUInt64) return right != kOpInt64;
  return false;  // both fit in int64
}

ZSDK_EXPR_INLINE constexpr bool BothIntegers(const StackValue& left, const StackValue& right) {
  return ((left.tag - kOpInt8) | (right.tag - kOpInt8)) < 8;
}

// The pairs OrdersUnsigned reads as unsigned, one bit per pair: (left - 97) * 8 + (right - 97).
inline constexpr uint64_t kUnsignedPairs = [] {
  uint64_t pairs = 0;
  for (uint32_t l = 0; l < 8; ++l) {
    for (uint32_t r = 0; r < 8; ++r) {
      if (OrdersUnsigned(kOpInt8 + l, kOpInt8 + r)) pairs |= uint64_t{1} << (l * 8 + r);
    }
  }
  return pairs;
}();

// Two integers widened and made ready for an unsigned comparison: a pair read as signed has
// its sign bits flipped, which orders it the same way. Equality is unchanged by the flip.
struct IntegerPair {
  uint64_t left;
  uint64_t right;
};

// Both int64 or uint64: what literals and most functions' numbers are.
ZSDK_EXPR_INLINE constexpr bool BothWide(const StackValue& left, const StackValue& right) {
  return ((left.tag - kOpInt64) | (right.tag - kOpInt64)) < 2;
}

ZSDK_EXPR_INLINE IntegerPair OrderingPair(const StackValue& left, const StackValue& right) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  // Wide pairs need no widening: only two uint64s are read as unsigned.
  if (BothWide(left, right)) {
    const uint64_t flip = (left.tag & right.tag) == kOpUInt64 ? 0 : kSign;
    return {left.value ^ flip, right.value ^ flip};
  }
  const uint32_t pair = (left.tag - kOpInt8) * 8 + (right.tag - kOpInt8);
  const uint64_t flip = ((kUnsignedPairs >> pair) & 1) != 0 ? 0 : kSign;
  return {WidenKnownInteger(left) ^ flip, WidenKnownInteger(right) ^ flip};
}

// == to <= (10-15) on two integers.
ZSDK_EXPR_INLINE bool CompareIntegers(uint32_t op, const StackValue& left, const StackValue& right) {
  const IntegerPair p = OrderingPair(left, right);
  switch (op) {
    case kOpEqual: return p.left == p.right;
    case kOpNotEqual: return p.left != p.right;
    case kOpGreater: return p.left > p.right;
    case kOpLess: return p.left < p.right;
    case kOpGreaterEqual: return p.left >= p.right;
    default: return p.left <= p.right;  // kOpLessEqual
  }
}

ZSDK_EXPR_INLINE Relation RelateIntegers(const StackValue& left, const StackValue& right) {
  const IntegerPair p = OrderingPair(left, right);
  return p.left < p.right ? Relation::kLess : (p.left > p.right ? Relation::kGreater : Relation::kEqual);
}

// Texts, blobs and wide units: out of line. The inline helpers here are forced inline: each of
// the machine's handlers applies one operator, and inlined there the operator's switch folds away.
Relation RelateData(const StackValue& left, const StackValue& right);

ZSDK_EXPR_INLINE Relation Relate(const StackValue& left, const StackValue& right) {
  if (BothIntegers(left, right)) return RelateIntegers(left, right);
  if (left.tag != right.tag) return Relation::kNone;
  switch (left.tag) {
    case kOpBool: return FromOrder(int{Truth(left)} - int{Truth(right)});
    case kOpChar:
      return FromOrder(int{static_cast<int8_t>(left.value)} - int{static_cast<int8_t>(right.value)});
    case kOpWChar:
      return FromOrder(int{static_cast<uint16_t>(left.value)} - int{static_cast<uint16_t>(right.value)});
    case kOpString:
    case kOpWString:
    case kOpBlob: return RelateData(left, right);
    default: return Relation::kNone;
  }
}

ZSDK_EXPR_INLINE constexpr bool Ordered(Relation r) {
  return r == Relation::kLess || r == Relation::kEqual || r == Relation::kGreater;
}
ZSDK_EXPR_INLINE constexpr bool Equal(Relation r) { return r == Relation::kEqual || r == Relation::kSame; }

// The comparison operators (10-21) as bools; false for a pair the operator does not take.
bool EqualNoCase(const Nano::Environment* environment, const StackValue& left, const StackValue& right,
                 bool* accepted);
bool Matches(const StackValue& text, const StackValue& pattern, bool ignoreCase,
             const Nano::Environment* environment, bool* accepted);

ZSDK_EXPR_INLINE bool CompareOperator(uint32_t op, const Nano::Environment* environment, const StackValue& left,
                                      const StackValue& right) {
  if (op <= kOpLessEqual && BothIntegers(left, right)) return CompareIntegers(op, left, right);
  bool accepted = true;
  switch (op) {
    case kOpEqual:
    case kOpNotEqual: {
      const Relation r = Relate(left, right);
      if (r == Relation::kNone) return false;
      return Equal(r) == (op == kOpEqual);
    }
    case kOpGreater:
    case kOpLessEqual: {
      const Relation r = Relate(left, right);
      if (!Ordered(r)) return false;
      return (r == Relation::kGreater) == (op == kOpGreater);
    }
    case kOpLess:
    case kOpGreaterEqual: {
      const Relation r = Relate(left, right);
      if (!Ordered(r)) return false;
      return (r == Relation::kLess) == (op == kOpLess);
    }
    case kOpEqualNoCase:
    case kOpNotEqualNoCase: {
      const bool equal = EqualNoCase(environment, left, right, &accepted);
      return accepted && equal == (op == kOpEqualNoCase);
    }
    default: {  // 18-21
      const bool noCase = op == kOpMatchNoCase || op == kOpNotMatchNoCase;
      const bool matched = Matches(left, right, noCase, environment, &accepted);
      return accepted && matched == (op == kOpMatch || op == kOpMatchNoCase);
    }
  }
}

// Division and remainder of the widened values read as signed: a zero divisor and the most
// negative value divided by -1 give 0.
ZSDK_EXPR_INLINE constexpr uint64_t DivideBits(uint64_t l, uint64_t r, bool remainder) {
  const auto a = static_cast<int64_t>(l);
  const auto b = static_cast<int64_t>(r);
  if (b == 0 || (b == -1 && a == INT64_MIN)) return 0;
  return static_cast<uint64_t>(remainder ? a % b : a / b);
}

// The number operators (5-9, 22-26) on two integers; int64 0 for any other pair.
ZSDK_EXPR_INLINE constexpr StackValue NumberOperator(uint32_t op, const StackValue& left, const StackValue& right) {
  if (!BothIntegers(left, right)) return Int64Value(0);
  const bool wide = BothWide(left, right);
  const uint64_t l = wide ? left.value : WidenKnownInteger(left);
  const uint64_t r = wide ? right.value : WidenKnownInteger(right);
  switch (op) {
    case kOpMultiply: return Int64Value(l * r);
    case kOpDivide: return Int64Value(DivideBits(l, r, false));
    case kOpModulo: return Int64Value(DivideBits(l, r, true));
    case kOpAdd: return Int64Value(l + r);
    case kOpSubtract: return Int64Value(l - r);
    case kOpBitAnd: return Int64Value(l & r);
    case kOpBitXor: return Int64Value(l ^ r);
    case kOpBitOr: return Int64Value(l | r);
    case kOpShiftLeft: return Int64Value(l << (r & 63));
    case kOpShiftRight: return Int64Value(static_cast<uint64_t>(static_cast<int64_t>(l) >> (r & 63)));
    default: return Int64Value(0);
  }
}

// A binary operator (5-28) on left and right.
ZSDK_EXPR_INLINE StackValue Binary(uint32_t op, const Nano::Environment* environment, const StackValue& left,
                                   const StackValue& right) {
  if (op >= kOpEqual && op <= kOpNotMatchNoCase) return BoolValue(CompareOperator(op, environment, left, right));
  if (op == kOpAnd || op == kOpOr) {
    if (left.tag != kOpBool || right.tag != kOpBool) return BoolValue(false);
    return BoolValue(op == kOpAnd ? Truth(left) && Truth(right) : Truth(left) || Truth(right));
  }
  return NumberOperator(op, left, right);
}

// A unary operator (1-4) on its operand.
ZSDK_EXPR_INLINE constexpr StackValue Unary(uint32_t op, const StackValue& operand) {
  if (op == kOpNot) return BoolValue(operand.tag == kOpBool && !Truth(operand));
  if (!IsIntegerTag(operand.tag)) return Int64Value(0);
  const uint64_t v = WidenKnownInteger(operand);
  if (op == kOpComplement) return Int64Value(~v);
  if (op == kOpNegate) return Int64Value(0 - v);
  return Int64Value(v);
}

}  // namespace Z::Expr::Core
