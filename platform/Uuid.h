#pragma once
#include <cstdint>

#include "platform/Guid.h"

// Unique identifiers as the RPC runtime makes them.
namespace Platform {

using RPC_STATUS = int32_t;

inline constexpr RPC_STATUS kRpcSOk = 0;
inline constexpr RPC_STATUS kRpcSInvalidArg = 87;
inline constexpr RPC_STATUS kRpcSUuidNoAddress = 1739;

// A random identifier: 16 bytes of the system's random source with the version-4 and variant
// bits set. kRpcSOk; kRpcSInvalidArg for a null place; kRpcSUuidNoAddress when the source
// cannot be read. CallFaults: "UuidCreate" (answers the planned error, the place untouched).
RPC_STATUS UuidCreate(GUID* uuid);

}  // namespace Platform
