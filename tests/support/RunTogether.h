#pragma once
// Runs one body on several threads that all start at the same moment.
#include <cstddef>
#include <thread>
#include <vector>

#include "tests/support/Latch.h"

namespace TestSupport {

// Calls `body(thread index)` on `count` threads released together, and waits for them all.
template <typename Body>
void RunTogether(int count, Body body) {
  TestSupport::Barrier start(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace TestSupport
