/*
 * Formats an error's message, keeping the bare status if that throws.
 */
#include "expr/SyntaxError.h"

namespace Z::Expr {

ErrorResult FormatErrorArgs(uint32_t status, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer text;
    fmt::vformat_to(fmt::appender(text), format, args);
    // vformat_to writes no terminator, and data() carries no length.
    text.push_back('\0');
    return ErrorResult::FromText(status, text.data());
  } catch (...) {
    return ErrorResult(status);
  }
}

}  // namespace Z::Expr
