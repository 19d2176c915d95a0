/*
 * Converts between UTF-8 and UTF-16 with the system's converters. Both directions check their
 * arguments first and consult the test hook second, so a bad argument fails with its own error
 * whether or not a failure is being injected. Zero means failure in either direction.
 */
#include "platform/TextConversion.h"

#include "platform/TextConversionHooks.h"
#include "platform/win/Win32.h"

namespace Platform {
namespace {

// The kit asks only for UTF-8 without flags; anything else fails alike on both backends.
bool ArgumentsUsable(uint32_t codePage, uint32_t flags, const void* text, int32_t length, const void* out,
                     int32_t capacity) {
  // A length of -1 means the text ends at its terminator, which is then converted and counted too.
  // Zero capacity asks for the size needed, so only then may out be null: "hi" with length -1
  // gives 3, with length 2 it gives 2.
  const bool usable = codePage == kCodePageUtf8 && flags == 0 && text != nullptr && length != 0 && length >= -1 &&
                      capacity >= 0 && (capacity == 0 || out != nullptr);
  if (!usable) ::SetLastError(ERROR_INVALID_PARAMETER);
  return usable;
}

}  // namespace

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                            char16_t* wide, int32_t capacity) {
  if (!ArgumentsUsable(codePage, flags, text, length, wide, capacity)) return 0;
  if (TestHooks::TextConversionFails()) return 0;
  return ::MultiByteToWideChar(codePage, flags, text, length, Win::W(wide), capacity);
}

int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                            char* bytes, int32_t capacity, const char* defaultChar,
                            int32_t* usedDefaultChar) {
  if (!ArgumentsUsable(codePage, flags, text, length, bytes, capacity)) return 0;
  // For UTF-8 the system itself demands that both of these be null.
  if (defaultChar != nullptr || usedDefaultChar != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (TestHooks::TextConversionFails()) return 0;
  BOOL used = FALSE;
  const int result = ::WideCharToMultiByte(codePage, flags, Win::W(text), length, bytes, capacity, defaultChar,
                                           usedDefaultChar != nullptr ? &used : nullptr);
  if (usedDefaultChar != nullptr) *usedDefaultChar = used;
  return result;
}

}  // namespace Platform
