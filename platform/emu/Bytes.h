#pragma once
#include <cstdint>
#include <cstring>

// Little-endian fields of the driver's messages and requests at any alignment.
namespace Platform::Emu {

template <typename T>
T LoadAt(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void StoreAt(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace Platform::Emu
