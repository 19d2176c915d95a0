#pragma once
#include <cstdint>

// A 16-byte identifier in the Windows layout (one 32-bit, two 16-bit fields, eight bytes).
namespace Platform {

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  // Spelled out, not defaulted: hosts include this header as C++17.
  constexpr bool operator==(const GUID& other) const {
    if (data1 != other.data1 || data2 != other.data2 || data3 != other.data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (data4[i] != other.data4[i]) return false;
    }
    return true;
  }
};
static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");

}  // namespace Platform
