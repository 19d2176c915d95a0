/*
 * Maps an operator's text to its constant row of opcode and precedence. Unary and binary operators
 * have separate tables because "+" and "-" stand in both, so the caller has to know which kind it
 * expects. A lookup matches the whole text, and the row it returns has static storage, so the
 * pointer may be kept.
 */
#include "expr/OperatorTable.h"

#include <algorithm>
#include <array>

#include "expr/Bytecode.h"

namespace Z::Expr {
namespace {

// Both maps are sorted by text at compile time, so a lookup is a binary search over constant
// data and concurrent first parses need no one-time initialisation.
constexpr std::array<OperatorInfo, 4> kUnary = {{
    {"!", kOpNot, 3, true},
    {"+", kOpPlus, 3, true},
    {"-", kOpNegate, 3, true},
    {"~", kOpComplement, 3, true},
}};

constexpr std::array<OperatorInfo, 24> kBinary = {{
    {"!#", kOpNotMatch, 9, false},
    {"!##", kOpNotMatchNoCase, 9, false},
    {"!=", kOpNotEqual, 9, false},
    {"!==", kOpNotEqualNoCase, 9, false},
    {"##", kOpMatch, 9, false},
    {"###", kOpMatchNoCase, 9, false},
    {"%", kOpModulo, 5, false},
    {"&", kOpBitAnd, 10, false},
    {"&&", kOpAnd, 13, false},
    {"*", kOpMultiply, 5, false},
    {"+", kOpAdd, 6, false},
    {"-", kOpSubtract, 6, false},
    {"/", kOpDivide, 5, false},
    {"<", kOpLess, 8, false},
    {"<<", kOpShiftLeft, 7, false},
    {"<=", kOpLessEqual, 8, false},
    {"==", kOpEqual, 9, false},
    {"===", kOpEqualNoCase, 9, false},
    {">", kOpGreater, 8, false},
    {">=", kOpGreaterEqual, 8, false},
    {">>", kOpShiftRight, 7, false},
    {"^", kOpBitXor, 11, false},
    {"|", kOpBitOr, 12, false},
    {"||", kOpOr, 14, false},
}};

constexpr bool ByText(const OperatorInfo& a, const OperatorInfo& b) { return a.text < b.text; }
// The binary search needs this order, so a misplaced row stops the build. Equal neighbours would
// pass, and the second would not be found.
static_assert(std::is_sorted(kUnary.begin(), kUnary.end(), ByText));
static_assert(std::is_sorted(kBinary.begin(), kBinary.end(), ByText));

template <size_t N>
const OperatorInfo* Find(const std::array<OperatorInfo, N>& table, std::string_view text) {
  const auto it = std::lower_bound(table.begin(), table.end(), text,
                                   [](const OperatorInfo& row, std::string_view key) { return row.text < key; });
  // lower_bound may land on a longer text: "=" stops at "==", and the equality test turns that
  // into null.
  return it != table.end() && it->text == text ? &*it : nullptr;
}

}  // namespace

const OperatorInfo* FindUnaryOperator(std::string_view text) { return Find(kUnary, text); }
const OperatorInfo* FindBinaryOperator(std::string_view text) { return Find(kBinary, text); }

}  // namespace Z::Expr
