#pragma once
// Crossing between the kit's UTF-8 text and the UTF-16 text of system calls. Malformed input
// is not refused: invalid UTF-8 becomes U+FFFD and an unpaired surrogate the UTF-8 form of
// U+FFFD, as the platform conversion does it with flags 0.
#include <cstdint>

#include "cx/Result.h"
#include "cx/String.h"
#include "cx/WideString.h"

namespace CX::Str {

// A length argument meaning "NUL-terminated: measure it".
constexpr uint64_t kMeasure = static_cast<uint64_t>(-1);

// UTF-8 to a foundation wide string (replaced, not appended to). A measured text converts
// without its terminator; so does an explicit length whose last byte is NUL.
// 16 for a null text, 21 when the platform refuses, 22 when memory runs out.
Result UTF8ToWide(const char* text, CX::WString& out, uint64_t length = kMeasure);

// A NUL-terminated UTF-16 text to a foundation narrow string (replaced).
Result WideToUTF8String(const char16_t* text, CX::String& out);

// Appends the UTF-8 form of a NUL-terminated UTF-16 text; false, with the output untouched,
// when anything fails.
bool WideToUTF8(const char16_t* text, CX::String& out);

// Buffer forms. `count` holds the capacity on entry and the size needed on return (units or
// bytes, with the terminator when the text was measured). Without a buffer they only size;
// with a buffer that is too small they give 6. A length of -1 measures the UTF-8 text.
Result UTF8ToWideBuffer(const char* text, int64_t length, char16_t* buffer, uint64_t& count);
Result WideToUTF8Buffer(const char16_t* text, char* buffer, uint64_t& count);

}  // namespace CX::Str

namespace Z::Str {

// The kit's form: UTF-8 to a kit wide string (replaced). Unlike the foundation form it keeps
// a NUL inside the given length. 0; 16 for a null text (output left alone); 7 for a length
// above 2^31 - 1; 21 when the platform refuses; 22 when the string cannot grow.
uint32_t UTF8ToWString(const char* text, Z::WString& out, uint64_t length = CX::Str::kMeasure);

}  // namespace Z::Str
