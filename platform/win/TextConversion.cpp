#include "platform/TextConversion.h"

#include "platform/TextConversionHooks.h"
#include "platform/win/Win32.h"

namespace Platform {

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                            char16_t* wide, int32_t capacity) {
  if (TestHooks::TextConversionFails()) return 0;
  return ::MultiByteToWideChar(codePage, flags, text, length, Win::W(wide), capacity);
}

int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                            char* bytes, int32_t capacity, const char* defaultChar,
                            int32_t* usedDefaultChar) {
  if (TestHooks::TextConversionFails()) return 0;
  BOOL used = FALSE;
  const int result = ::WideCharToMultiByte(codePage, flags, Win::W(text), length, bytes, capacity, defaultChar,
                                           usedDefaultChar != nullptr ? &used : nullptr);
  if (usedDefaultChar != nullptr) *usedDefaultChar = used;
  return result;
}

}  // namespace Platform
