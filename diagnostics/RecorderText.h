#pragma once
// The texts both recorders make: upper-case hexadecimal, and the MD5 text that names a stored
// document or a dump file.
#include <cstdint>

#include "cx/WideString.h"

namespace Z::Debug {

// Two upper-case digits per byte, high nibble first, and a zero: `out` holds 2 * size + 1.
void HexText(const void* bytes, uint64_t size, char* out);
// The MD5 digest of the bytes as 32 upper-case digits and a zero.
void Md5HexString(const void* bytes, uint64_t size, char (&out)[33]);
// `count` UTF-16 units at any alignment (as a driver record holds them) into UTF-8; the
// conversion's status.
uint32_t WideUnitsToUtf8(const uint8_t* units, uint64_t count, String& out);

}  // namespace Z::Debug
