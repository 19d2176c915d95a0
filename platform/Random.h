#pragma once
#include <cstdint>

#include "platform/Native.h"

// The operating system's random source in the shape of the Windows call.
namespace Platform {

inline constexpr uint32_t kBCryptUseSystemPreferredRng = 0x00000002;

// Fills the buffer from the system's preferred generator: only that form is offered, so the
// algorithm handle must be null and the flag set (kStatusInvalidHandle, kStatusInvalidParameter
// otherwise). kStatusUnsuccessful when the source cannot be read.
NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, uint32_t length, uint32_t flags);

}  // namespace Platform
