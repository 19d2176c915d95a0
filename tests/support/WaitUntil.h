#pragma once
#include <chrono>
#include <thread>

namespace ZTest {

// Polls a condition that another thread makes true; false only if it never happens within a
// time-out generous enough for a loaded sanitizer build. Tests use it to order threads, never
// to measure them.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace ZTest
