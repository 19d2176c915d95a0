#include "platform/emu/TimerQueue.h"

#include <system_error>
#include <thread>

#include "platform/emu/Immortal.h"
#include "platform/emu/Pool.h"
#include "platform/emu/PoolItem.h"

namespace Platform::Emu {

// Made on first use and never destroyed: its thread runs until the process ends.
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
  if (!started_) {
    try {
      std::thread([this] { Run(); }).detach();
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

// Posts under the lock, so that a Disarm that has returned leaves no expiry on its way to a pool.
void TimerQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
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

}  // namespace Platform::Emu
