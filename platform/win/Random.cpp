#include "platform/Random.h"

#include "platform/win/Win32.h"

#include <bcrypt.h>

namespace Platform {

NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, uint32_t length, uint32_t flags) {
  return ::BCryptGenRandom(static_cast<BCRYPT_ALG_HANDLE>(algorithm), buffer, length, flags);
}

}  // namespace Platform
