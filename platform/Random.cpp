#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

namespace Platform {

// getrandom may return fewer bytes than asked or be interrupted; it never blocks once the
// pool is initialised, which it is long before the kit runs.
NTSTATUS BCryptGenRandom(void* algorithm, uint8_t* buffer, uint32_t length, uint32_t flags) {
  if (algorithm != nullptr) return kStatusInvalidHandle;
  if ((flags & kBCryptUseSystemPreferredRng) == 0 || (buffer == nullptr && length != 0)) {
    return kStatusInvalidParameter;
  }
  uint32_t filled = 0;
  while (filled < length) {
    const ssize_t got = getrandom(buffer + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kStatusUnsuccessful;
    }
    filled += static_cast<uint32_t>(got);
  }
  return kStatusSuccess;
}

}  // namespace Platform
