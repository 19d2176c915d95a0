#pragma once
// The error results of the compiler: a status with a message formatted by {fmt}. Syntax errors
// carry status 5 and end in " at line {}, column {}" (1-based line, 1-based byte column).
#include <fmt/format.h>

#include <cstdint>

#include "cx/ErrorResult.h"

namespace Z::Expr {

// The message block, or the status alone when it cannot be had.
ErrorResult FormatErrorArgs(uint32_t status, fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
ErrorResult FormatError(uint32_t status, fmt::string_view format, const Args&... args) noexcept {
  return FormatErrorArgs(status, format, fmt::make_format_args(args...));
}

// A message whose two placeholders are the line and the column, with status 5.
inline ErrorResult MakeSyntaxError(const char* format, uint64_t line, uint64_t column) noexcept {
  return FormatError(5, format, line, column);
}
// The same with a leading value (the argument limit, a function id).
inline ErrorResult MakeSyntaxError(const char* format, uint64_t value, uint64_t line, uint64_t column) noexcept {
  return FormatError(5, format, value, line, column);
}

}  // namespace Z::Expr
