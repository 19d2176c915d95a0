#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>

// A latch and a barrier for tests to line threads up with, over a mutex and a condition
// variable. The standard ones wait through std::atomic::wait, which the MinGW-w64 g++ 12 runtime
// implements with a lost wake-up (a waiter can sleep on although the count reached zero).
namespace TestSupport {

// Opens once `count` arrivals have come; wait() then returns at once, for good.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ -= n;
    if (count_ <= 0) opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::ptrdiff_t count_;
};

// Lets `count` threads through together, phase after phase.
class Barrier {
 public:
  explicit Barrier(std::ptrdiff_t count) : count_(count), waiting_(count) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t phase = phase_;
    if (--waiting_ == 0) {
      waiting_ = count_;
      ++phase_;
      passed_.notify_all();
      return;
    }
    passed_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable passed_;
  const std::ptrdiff_t count_;
  std::ptrdiff_t waiting_;
  size_t phase_ = 0;
};

}  // namespace TestSupport
