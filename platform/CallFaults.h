#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

// Test hooks that make a named platform call fail with a chosen Windows error, as the real call
// would fail: its usual failure result with that error left for GetLastError (or, for the
// calls that return an HRESULT, that error as an HRESULT). Disarmed, a call pays one relaxed
// load. The calls that ask are listed beside their declarations ("CallFaults: ...").
namespace Platform {

class CallFaults {
 public:
  // After `skip` more calls of `call` succeed, the next `count` fail with `error`. A later plan
  // for the same call replaces the earlier one.
  static void Fail(std::string_view call, uint32_t error, uint64_t skip = 0, uint64_t count = 1);
  // Every call of that name fails until Reset.
  static void FailAlways(std::string_view call, uint32_t error);
  static void Reset();
  // Failures injected since the last Reset.
  static uint64_t Injected();

  // Asked by the calls: the error this call is to fail with, 0 when it is to go ahead.
  static uint32_t Check(std::string_view call) {
    return armed_.load(std::memory_order_relaxed) ? CheckArmed(call) : 0;
  }

 private:
  static uint32_t CheckArmed(std::string_view call);
  static inline constinit std::atomic<bool> armed_{false};
};

}  // namespace Platform
