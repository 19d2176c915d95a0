#include "platform/Uuid.h"

#include <cstring>

#include "platform/CallFaults.h"
#include "platform/Random.h"

namespace Platform {

RPC_STATUS UuidCreate(GUID* uuid) {
  if (const uint32_t error = CallFaults::Check("UuidCreate"); error != 0) return static_cast<RPC_STATUS>(error);
  if (uuid == nullptr) return kRpcSInvalidArg;
  uint8_t bytes[sizeof(GUID)];
  if (BCryptGenRandom(nullptr, bytes, sizeof(bytes), kBCryptUseSystemPreferredRng) != kStatusSuccess) {
    return kRpcSUuidNoAddress;
  }
  // The version sits in the top nibble of the third field, the variant in the top bits of the
  // fourth: bytes 7 and 8 of the little-endian layout.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::memcpy(uuid, bytes, sizeof(bytes));
  return kRpcSOk;
}

}  // namespace Platform
