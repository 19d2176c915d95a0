#pragma once
#include <cstdint>
#include <cstring>

#include "cx/WideString.h"

namespace Z::QB {

// The units of a driver record's wide text before its first zero unit, or `count` units when
// that comes first; record texts need not be aligned, so each unit is read bytewise.
inline uint64_t RecordTextLength(const WChar* text, uint64_t count) {
  if (text == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  uint64_t length = 0;
  for (; length < count; ++length) {
    WChar unit;
    std::memcpy(&unit, bytes + 2 * length, sizeof unit);
    if (unit == 0) break;
  }
  return length;
}

// A wide text of a driver record copied out: up to its first zero unit, or `count` units when
// that comes first. Null gives the empty text.
inline void CopyRecordText(const WChar* text, uint64_t count, WString& out) {
  const uint64_t length = RecordTextLength(text, count);
  out.resize(length);
  if (length != 0) std::memcpy(out.data(), text, length * sizeof(WChar));
}

}  // namespace Z::QB
