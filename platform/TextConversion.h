#pragma once
#include <cstdint>

// The Windows text conversions between UTF-8 and UTF-16, for code page 65001 and flags 0 only,
// which is all the kit asks of them. Malformed input is never an error: each maximal
// ill-formed UTF-8 subsequence becomes one U+FFFD, an unpaired surrogate the UTF-8 form of
// U+FFFD. A length of -1 measures up to and including the terminator.
namespace Platform {

enum : uint32_t { kCodePageUtf8 = 65001 };

// UTF-8 bytes to UTF-16 units. With capacity 0 it only counts. Returns the units written (or
// needed), or 0 with error 87 for bad arguments and 122 for a buffer that is too small.
int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                            char16_t* wide, int32_t capacity);

// UTF-16 units to UTF-8 bytes, the mirror image; the default character arguments must be null.
int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                            char* bytes, int32_t capacity, const char* defaultChar,
                            int32_t* usedDefaultChar);

namespace TestHooks {
// Makes this thread's conversions fail: the next `skip` calls work, the `count` after them
// return 0 with `error`. Lets tests reach the paths where the platform refuses a conversion.
void FailTextConversions(uint32_t skip, uint32_t count, uint32_t error);
void ResetTextConversions();
}  // namespace TestHooks

}  // namespace Platform
