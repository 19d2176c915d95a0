#pragma once
// The operators of the expression language: their texts, opcodes, binding and associativity.
// A smaller precedence binds tighter. The table is constant; lookups need no initialisation.
#include <cstdint>
#include <string_view>

namespace Z::Expr {

struct OperatorInfo {
  std::string_view text;
  uint8_t opcode;
  uint8_t precedence;
  bool unary;  // unary operators are the right-associative ones
};

// The unary row of a text ("!", "~", "+", "-"), or null.
const OperatorInfo* FindUnaryOperator(std::string_view text);
// The binary row of a text ("*" ... "||"), or null. The keywords "and" and "or" are not texts
// of this table; the compiler maps them to the rows of "&&" and "||".
const OperatorInfo* FindBinaryOperator(std::string_view text);

// The characters an operator run is made of, including those that begin no operator.
constexpr bool IsOperatorChar(char c) {
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '*': case '+': case '-': case '/':
    case ';': case '<': case '=': case '>': case '?': case '@': case '\\': case '^': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace Z::Expr
