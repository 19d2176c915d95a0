#pragma once
#include <atomic>
#include <cstdint>

namespace Platform {

// Test hooks of the file calls: make chosen WriteFile or FlushFileBuffers calls fail as a full
// or failing disk would, with the error given (112 for a full disk, 31 for a device fault).
// A failed call moves nothing and sets the error. Disarmed, a call pays one relaxed load.
class FileFaults {
 public:
  enum Call : uint32_t { kWriteFile = 0, kFlushFileBuffers = 1 };

  // After `skip` more calls of that kind succeed, the next `count` fail with `error`.
  static void Fail(Call call, uint32_t error, uint64_t skip = 0, uint64_t count = 1);
  // Disarms every hook and zeroes the counter below.
  static void Reset();
  // Calls that the hooks have failed since the last Reset.
  static uint64_t Injected();

  // Asked by the file calls: the error this call is to fail with, or 0.
  static uint32_t Fails(Call call) {
    return armed_.load(std::memory_order_relaxed) ? FailsArmed(call) : 0;
  }

 private:
  static uint32_t FailsArmed(Call call);
  // Set while any hook can still fire. Written under the plan's lock.
  static inline constinit std::atomic<bool> armed_{false};
};

}  // namespace Platform
