#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Platform::Emu {

class PoolTimer;

// The process's one timer thread: armed timers ordered by due time; at each due time the timer
// hands one callback to its pool and, when periodic, is armed again. The thread starts with
// the first armed timer and sleeps while none is due; the library's unload ends it.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using DueMap = std::multimap<Clock::time_point, std::shared_ptr<PoolTimer>>;

  // A timer's place in the queue, guarded by the queue's lock.
  struct Slot {
    bool armed = false;
    uint32_t periodMs = 0;
    DueMap::iterator position;
  };

  TimerQueue();
  static TimerQueue& Instance();

  // Replaces any earlier setting; a timer that is no longer open is not armed.
  void Arm(const std::shared_ptr<PoolTimer>& timer, Clock::time_point due, uint32_t periodMs);
  // Once it returns, the timer hands no further callback to its pool.
  void Disarm(PoolTimer& timer);
  bool IsArmed(PoolTimer& timer);
  // Ends the thread and joins it; timers stay armed, and the next Arm starts a thread again.
  void Stop();

 private:
  void Run(uint64_t generation);
  void ForgetOtherProcessLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  DueMap due_;
  bool started_ = false;
  uint64_t generation_ = 0;  // a thread serves while it matches the one it started with
  std::thread thread_;
  int process_;  // whose thread it is
};

}  // namespace Platform::Emu
