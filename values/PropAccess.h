#pragma once
// Reads any property's value by type code through its own getters, for code that handles every
// code alike (copies, comparisons, the serialisers).
#include <cstdint>
#include <cstring>

#include "values/IProp.h"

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

}  // namespace Z::Props
