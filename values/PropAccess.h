#pragma once
// Reads and sets any property's value by type code through its own getters and the
// collection's setters, for code that handles every code alike (copies, comparisons, the
// serialisers).
#include <cstdint>
#include <cstring>

#include "values/IProp.h"
#include "values/IProps.h"

namespace Z::Props {

inline constexpr View kEmptyView{0, nullptr};

// The view of a counted value (codes 14 to 32); an empty view for any other code or type.
inline const View* CountedView(const IProp* prop, uint32_t code) {
  switch (code) {
    case kTypeString: return prop->GetString(nullptr, &kEmptyView);
    case kTypeWString: return prop->GetWString(nullptr, &kEmptyView);
    case kTypeBlob: return prop->GetBlob(nullptr, &kEmptyView);
#define Z_PROPS_ACCESS_ARRAY(Stem, Code) \
  case Code: return prop->Get##Stem(nullptr, &kEmptyView);
    Z_PROPS_ARRAY_TYPES(Z_PROPS_ACCESS_ARRAY)
#undef Z_PROPS_ACCESS_ARRAY
    default: return &kEmptyView;
  }
}

// The bytes of a single value (codes 1 to 13) in the machine's order, ScalarWidth(code) of
// them at the start of `bits`; bool as the byte 0 or 1. Zero for any other code.
inline uint64_t ScalarBits(const IProp* prop, uint32_t code) {
  uint64_t bits = 0;
  switch (code) {
#define Z_PROPS_ACCESS_SCALAR(Stem, T, Code)              \
  case Code: {                                            \
    const T value = prop->Get##Stem(nullptr, T{});        \
    if constexpr (Code == kTypeBool) {                    \
      bits = value ? 1 : 0;                               \
    } else {                                              \
      std::memcpy(&bits, &value, sizeof(T));              \
    }                                                     \
    break;                                                \
  }
    Z_PROPS_SCALAR_TYPES(Z_PROPS_ACCESS_SCALAR)
#undef Z_PROPS_ACCESS_SCALAR
    default: break;
  }
  return bits;
}

// Whether a serialiser's skip list names the property, byte for byte.
inline bool IsSkippedName(const char* name, const char* const* skipNames, uint64_t skipCount) {
  if (skipNames == nullptr) return false;
  for (uint64_t i = 0; i < skipCount; ++i) {
    if (skipNames[i] != nullptr && std::strcmp(name, skipNames[i]) == 0) return true;
  }
  return false;
}

// Sets a single value (codes 1 to 13) from its bytes in the machine's order, bool as one byte,
// through the collection's setter of its code; 16 for any other code.
inline uint32_t SetScalarBits(IProps* collection, const char* name, uint16_t length, uint32_t code,
                              const void* bits) {
  const auto* bytes = static_cast<const uint8_t*>(bits);
  switch (code) {
#define Z_PROPS_ACCESS_SET_SCALAR(Stem, T, Code)       \
  case Code: {                                         \
    T value;                                           \
    if constexpr (Code == kTypeBool) {                 \
      value = bytes[0] != 0;                           \
    } else {                                           \
      std::memcpy(&value, bytes, sizeof(T));           \
    }                                                  \
    return collection->Set##Stem(name, length, value); \
  }
    Z_PROPS_SCALAR_TYPES(Z_PROPS_ACCESS_SET_SCALAR)
#undef Z_PROPS_ACCESS_SET_SCALAR
    default: return 16;
  }
}

// Sets a counted value (codes 14 to 32) through the collection's pointer-and-count setter of
// its code; 16 for any other code.
inline uint32_t SetCountedValue(IProps* collection, const char* name, uint16_t length, uint32_t code,
                                const void* data, uint16_t count) {
  switch (code) {
    case kTypeString: return collection->SetString(name, length, static_cast<const char*>(data), count);
    case kTypeWString: return collection->SetWString(name, length, static_cast<const char16_t*>(data), count);
    case kTypeBlob: return collection->SetBlob(name, length, data, count);
#define Z_PROPS_ACCESS_SET_ARRAY(Stem, Code) \
  case Code: return collection->Set##Stem(name, length, data, count);
    Z_PROPS_ARRAY_TYPES(Z_PROPS_ACCESS_SET_ARRAY)
#undef Z_PROPS_ACCESS_SET_ARRAY
    default: return 16;
  }
}

}  // namespace Z::Props
