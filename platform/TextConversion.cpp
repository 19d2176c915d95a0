#include "platform/TextConversion.h"

#include <cstddef>

#include "platform/LastError.h"
#include "platform/TextConversionHooks.h"

namespace Platform {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Returns 0 with an error number, the way both conversions fail.
int32_t Fail(uint32_t error) {
  SetLastError(error);
  return 0;
}

// Decodes one code point at p (p < end) and returns the bytes it took. An ill-formed
// subsequence gives U+FFFD and takes the longest prefix that could have begun a well-formed
// sequence (at least one byte), so the next byte is examined afresh.
size_t DecodeUtf8(const uint8_t* p, const uint8_t* end, uint32_t& cp) {
  const uint8_t lead = p[0];
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    cp = kReplacement;
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      cp = kReplacement;
      return i;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Checks the arguments both conversions share; 0 when they are usable.
uint32_t CheckArguments(uint32_t codePage, uint32_t flags, const void* text, int32_t length,
                        const void* out, int32_t capacity) {
  if (codePage != kCodePageUtf8 || flags != 0) return kErrorInvalidParameter;
  if (text == nullptr || length == 0 || length < -1) return kErrorInvalidParameter;
  if (capacity < 0 || (capacity > 0 && out == nullptr)) return kErrorInvalidParameter;
  return 0;
}

}  // namespace

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                            char16_t* wide, int32_t capacity) {
  if (uint32_t error = CheckArguments(codePage, flags, text, length, wide, capacity)) return Fail(error);
  if (TestHooks::TextConversionFails()) return 0;
  size_t bytes = length == -1 ? __builtin_strlen(text) + 1 : static_cast<size_t>(length);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + bytes;
  // Every byte gives at most one unit, so the count always fits in 32 bits.
  int64_t units = 0;
  while (p < end) {
    uint32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else {
      p += DecodeUtf8(p, end, cp);
    }
    const int64_t size = cp >= 0x10000 ? 2 : 1;
    if (capacity > 0) {
      if (units + size > capacity) return Fail(kErrorInsufficientBuffer);
      if (size == 2) {
        wide[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        wide[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        wide[units] = static_cast<char16_t>(cp);
      }
    }
    units += size;
  }
  return static_cast<int32_t>(units);
}

int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int32_t length,
                            char* bytes, int32_t capacity, const char* defaultChar,
                            int32_t* usedDefaultChar) {
  if (uint32_t error = CheckArguments(codePage, flags, text, length, bytes, capacity)) return Fail(error);
  if (defaultChar != nullptr || usedDefaultChar != nullptr) return Fail(kErrorInvalidParameter);
  if (TestHooks::TextConversionFails()) return 0;
  size_t units = 0;
  if (length == -1) {
    while (text[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(length);
  }
  int64_t count = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    }
    const int64_t size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (capacity > 0) {
      if (count + size > capacity) return Fail(kErrorInsufficientBuffer);
      char* out = bytes + count;
      switch (size) {
        case 1:
          out[0] = static_cast<char>(cp);
          break;
        case 2:
          out[0] = static_cast<char>(0xC0 | (cp >> 6));
          out[1] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        case 3:
          out[0] = static_cast<char>(0xE0 | (cp >> 12));
          out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out[2] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
        default:
          out[0] = static_cast<char>(0xF0 | (cp >> 18));
          out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out[3] = static_cast<char>(0x80 | (cp & 0x3F));
          break;
      }
    }
    count += size;
    // Three bytes per unit can pass what a 32-bit count can tell.
    if (count > INT32_MAX) return Fail(kErrorInvalidParameter);
  }
  return static_cast<int32_t>(count);
}

}  // namespace Platform
