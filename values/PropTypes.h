#pragma once
// The shared vocabulary of properties: the 32 type codes and the packed counted-value record in
// which names, texts, blobs and arrays are handed over.
#include <cstdint>

namespace Z::Props {

// Codes 1 to 16 are single values; 17 to 32 arrays whose element is the code minus 16. No
// property holds 0; it is the answer for a name that is not held.
enum Type : uint32_t {
  kTypeInvalid = 0,
  kTypeBool = 1,
  kTypeInt8 = 2,
  kTypeUInt8 = 3,
  kTypeInt16 = 4,
  kTypeUInt16 = 5,
  kTypeInt32 = 6,
  kTypeUInt32 = 7,
  kTypeInt64 = 8,
  kTypeUInt64 = 9,
  kTypeFloat = 10,
  kTypeDouble = 11,
  kTypeChar = 12,
  kTypeWChar = 13,
  kTypeString = 14,
  kTypeWString = 15,
  kTypeBlob = 16,
  kTypeBoolArray = 17,
  kTypeInt8Array = 18,
  kTypeUInt8Array = 19,
  kTypeInt16Array = 20,
  kTypeUInt16Array = 21,
  kTypeInt32Array = 22,
  kTypeUInt32Array = 23,
  kTypeInt64Array = 24,
  kTypeUInt64Array = 25,
  kTypeFloatArray = 26,
  kTypeDoubleArray = 27,
  kTypeCharArray = 28,
  kTypeWCharArray = 29,
  kTypeStringArray = 30,
  kTypeWStringArray = 31,
  kTypeBlobArray = 32,
  kTypeLast = 32,
};

inline constexpr uint32_t kArrayOffset = 16;

// A valid code of a property.
constexpr bool IsValidType(uint32_t code) { return code >= kTypeBool && code <= kTypeLast; }
// Codes whose value lives inside the property.
constexpr bool IsScalarType(uint32_t code) { return code >= kTypeBool && code <= kTypeWChar; }

// The byte width of a single value of codes 1 to 13 (and of the elements of 17 to 29); 0 for
// every other code.
constexpr uint32_t ScalarWidth(uint32_t code) {
  switch (code) {
    case kTypeBool: case kTypeInt8: case kTypeUInt8: case kTypeChar: return 1;
    case kTypeInt16: case kTypeUInt16: case kTypeWChar: return 2;
    case kTypeInt32: case kTypeUInt32: case kTypeFloat: return 4;
    case kTypeInt64: case kTypeUInt64: case kTypeDouble: return 8;
    default: return 0;
  }
}
// The element width of the packed arrays 17 to 29; 0 for every other code.
constexpr uint32_t ElementWidth(uint32_t code) {
  return code >= kTypeBoolArray && code <= kTypeWCharArray ? ScalarWidth(code - kArrayOffset) : 0;
}

#pragma pack(push, 1)
// A 16-bit length or count directly followed by a pointer: a name (bytes, then a NUL), a text
// (bytes or UTF-16 units, then a terminator), a blob, a packed element block, or an array of
// such records for the text and blob arrays. Packed, so that arrays of views are 10 bytes a step.
struct View {
  uint16_t length;
  const void* data;

  const char* Chars() const { return static_cast<const char*>(data); }
  const char16_t* Units() const { return static_cast<const char16_t*>(data); }
  const uint8_t* Bytes() const { return static_cast<const uint8_t*>(data); }
  const View* Items() const { return static_cast<const View*>(data); }
};
#pragma pack(pop)
static_assert(sizeof(View) == 10, "views are packed");

}  // namespace Z::Props
