#pragma once
#include "cx/Result.h"
#include "cx/String.h"

namespace CX::Data::JSON {

// Appends a NUL-terminated UTF-8 text as the ASCII-only body of a JSON string: control
// characters as \u00XX, the quotation mark, solidus and reverse solidus behind a reverse
// solidus, and every other non-ASCII code point as \uXXXX (a surrogate pair above U+FFFF).
// A malformed sequence ends the walk with 16 "Invalid UTF8 string"; what was appended before
// it stays.
Result EscapeString(const char* text, CX::String& out);

}  // namespace CX::Data::JSON
