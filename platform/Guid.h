#pragma once
#include <cstdint>

// A 16-byte identifier in the Windows layout (one 32-bit, two 16-bit fields, eight bytes).
namespace Platform {

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  bool operator==(const GUID&) const = default;
};
static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");

}  // namespace Platform
