#include "platform/Modules.h"

#include <atomic>

namespace Platform::TestHooks {
namespace {
std::atomic<uint32_t> gFreeLibraryFailure{0};
}  // namespace

void FailFreeLibrary(uint32_t error) { gFreeLibraryFailure.store(error, std::memory_order_relaxed); }

uint32_t FreeLibraryFailure() { return gFreeLibraryFailure.load(std::memory_order_relaxed); }

}  // namespace Platform::TestHooks
