#pragma once
// Case-insensitive handling of UTF-8 text with the kit's own lower-case table. The routines work
// on byte ranges, never on terminated strings, never validate, and allocate nothing.
#include <cstdint>

namespace Z::Str {

// Length of the UTF-8 sequence that lead starts, from that byte alone: a stray continuation
// byte counts as a one-byte code point, and 0xF8 to 0xFF as four-byte leads.
constexpr uint32_t UTF8CodePointLength(uint8_t lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Writes the lower-case form of the code point at input to output. inputLength holds the bytes
// available and receives the length of the code point read; outputLength holds the capacity
// (4 is always enough) and receives the bytes written. A code point that is not a well-formed
// encoding of a mapped one is copied unchanged. Returns false, touching nothing, when the code
// point is cut off by inputLength or its result would not fit the capacity.
bool UTF8LowerCodePoint(const uint8_t* input, uint64_t& inputLength, uint8_t* output,
                        uint64_t& outputLength);

// Orders two texts code point by code point without regard to case: -1, 0 or 1. A shorter
// encoding orders first, before any lower-casing; a code point cut off by its text's end
// orders first.
int32_t UTF8CompareNoCase(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength);

}  // namespace Z::Str
