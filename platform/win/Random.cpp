#include "platform/Random.h"

#include "platform/win/Win32.h"

#include <bcrypt.h>

namespace Platform {

// Only the system-preferred form, as on the emulated system.
NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, uint32_t length, uint32_t flags) {
  if (algorithm != nullptr) return kStatusInvalidHandle;
  if ((flags & kBCryptUseSystemPreferredRng) == 0 || (buffer == nullptr && length != 0)) {
    return kStatusInvalidParameter;
  }
  if (length == 0) return kStatusSuccess;
  return ::BCryptGenRandom(static_cast<BCRYPT_ALG_HANDLE>(algorithm), buffer, length, flags);
}

}  // namespace Platform
