#pragma once
#include <cstdint>
#include <cstring>

#include "cx/WideString.h"

namespace Z::QB {

// A wide text of a driver record copied out unit by unit, since record texts need not be
// aligned: up to its first zero unit, or `count` units when that comes first. Null gives the
// empty text.
inline void CopyRecordText(const WChar* text, uint64_t count, WString& out) {
  out.clear();
  if (text == nullptr) return;
  if (count != UINT64_MAX) out.reserve(count);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  for (uint64_t i = 0; i < count; ++i) {
    WChar unit;
    std::memcpy(&unit, bytes + 2 * i, sizeof unit);
    if (unit == 0) break;
    out.push_back(unit);
  }
}

}  // namespace Z::QB
