#pragma once
#include <atomic>
#include <cstdint>

#include "platform/Processor.h"

namespace Z::ZMem {

// A word taken by atomic exchange; a waiter backs off with 1, 2, 4 ... 64 processor pauses
// between tests. Guards records that the failure path copies, where no lock may be made.
class SpinFlag {
 public:
  constexpr SpinFlag() = default;
  SpinFlag(const SpinFlag&) = delete;
  SpinFlag& operator=(const SpinFlag&) = delete;

  // Takes the flag, spinning while another thread holds it.
  void Acquire() {
    uint32_t pauses = 1;
    while (flag_.exchange(1, std::memory_order_acquire) != 0) {
      do {
        for (uint32_t i = 0; i < pauses; ++i) Platform::YieldProcessor();
        if (pauses < kMaxPauses) pauses *= 2;
      } while (flag_.load(std::memory_order_relaxed) != 0);
    }
  }
  // Gives the flag back.
  void Release() { flag_.store(0, std::memory_order_release); }

 private:
  static constexpr uint32_t kMaxPauses = 64;
  std::atomic<uint32_t> flag_{0};
};

// Holds a spin flag for its lifetime.
class SpinFlagHold {
 public:
  explicit SpinFlagHold(SpinFlag& flag) : flag_(flag) { flag_.Acquire(); }
  ~SpinFlagHold() { flag_.Release(); }
  SpinFlagHold(const SpinFlagHold&) = delete;
  SpinFlagHold& operator=(const SpinFlagHold&) = delete;

 private:
  SpinFlag& flag_;
};

}  // namespace Z::ZMem
