#include "platform/LastError.h"

namespace Platform {
namespace {
thread_local uint32_t tLastError = 0;
}

uint32_t GetLastError() { return tLastError; }
void SetLastError(uint32_t error) { tLastError = error; }

}  // namespace Platform
