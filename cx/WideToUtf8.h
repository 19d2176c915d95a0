#pragma once
// The kit's crossing from UTF-16 back to UTF-8, in its own strings and with bare statuses, and
// the log helper that writes wide texts into a text being built.
#include <cstdint>

#include "cx/Utf8Conversion.h"
#include "cx/WideString.h"

namespace Z::Str {

// UTF-16 to a kit string, its old content replaced. `length` counts units; kMeasure stops at
// the NUL. 0 (an empty text empties the string); 16 for a null text; 7 for 2^31 units or
// more; 21 when the platform refuses; 22 when the string cannot grow. A refused fill (21)
// leaves the string holding the room made for the text; any other failure leaves it alone.
uint32_t WideToUtf8(const WChar* text, Z::String& out, uint64_t length = CX::Str::kMeasure);

}  // namespace Z::Str

namespace CX::Log {

// Appends the UTF-8 form of a wide text, or "<string conversion failed : N>" with the
// conversion's status when it cannot be had. Throws std::bad_alloc when `out` cannot grow.
void AppendWideString(Z::String& out, const Z::WChar* text, uint64_t length);

}  // namespace CX::Log
