#include "platform/emu/TimerQueue.h"

#include <unistd.h>

#include <new>
#include <system_error>
#include <thread>

#include "platform/emu/Immortal.h"
#include "platform/emu/Pool.h"
#include "platform/emu/PoolItem.h"

namespace Platform::Emu {

TimerQueue::TimerQueue() : process_(getpid()) {}

// Made on first use and never destroyed: its thread may run until the process ends.
TimerQueue& TimerQueue::Instance() {
  static TimerQueue* queue = Immortal(new TimerQueue());
  return *queue;
}

void TimerQueue::Arm(const std::shared_ptr<PoolTimer>& timer, Clock::time_point due, uint32_t periodMs) {
  std::shared_ptr<PoolTimer> replaced;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (!timer->IsOpen()) return;
  Slot& slot = timer->slot;
  if (slot.armed) {
    replaced = std::move(slot.position->second);
    due_.erase(slot.position);
  }
  slot.position = due_.emplace(due, timer);
  slot.armed = true;
  slot.periodMs = periodMs;
  ForgetOtherProcessLocked();
  if (!started_) {
    try {
      thread_ = std::thread([this, generation = generation_] { Run(generation); });
      started_ = true;
    } catch (const std::system_error&) {
      return;  // the next Arm tries again
    }
  }
  if (slot.position == due_.begin()) changed_.notify_one();
}

void TimerQueue::Disarm(PoolTimer& timer) {
  std::shared_ptr<PoolTimer> held;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  Slot& slot = timer.slot;
  if (!slot.armed) return;
  held = std::move(slot.position->second);
  due_.erase(slot.position);
  slot.armed = false;
}

bool TimerQueue::IsArmed(PoolTimer& timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer.slot.armed;
}

void TimerQueue::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetOtherProcessLocked();
    if (!started_) return;
    started_ = false;
    ++generation_;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  thread.join();
}

// Posts under the lock, so that a Disarm that has returned leaves no expiry on its way to a pool.
void TimerQueue::Run(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (generation == generation_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    const Clock::time_point now = Clock::now();
    const Clock::time_point when = first->first;  // a copy: the entry may go while we sleep
    if (when > now) {
      changed_.wait_until(lock, when);
      continue;
    }
    std::shared_ptr<PoolTimer> timer = std::move(first->second);
    due_.erase(first);
    Slot& slot = timer->slot;
    if (slot.periodMs != 0) {
      // A queue that fell behind resumes from now rather than firing every missed period.
      const auto period = std::chrono::milliseconds(slot.periodMs);
      Clock::time_point next = when + period;
      if (next <= now) next = now + period;
      slot.position = due_.emplace(next, timer);
    } else {
      slot.armed = false;
    }
    timer->GetPool().Post(timer);
    lock.unlock();
    timer.reset();
    lock.lock();
  }
}

// A forked child has none of the parent's threads: the timer thread is dropped unjoined, and the
// next Arm starts one of the child's own for the timers still armed. The condition it waited
// on still counts it as a waiter, so the child gets a fresh one.
void TimerQueue::ForgetOtherProcessLocked() {
  const int process = getpid();
  if (process == process_) return;
  process_ = process;
  if (!started_) return;
  started_ = false;
  Immortal(new std::thread(std::move(thread_)));
  new (&changed_) std::condition_variable();
}

}  // namespace Platform::Emu
