#include "platform/emu/WorkerThreads.h"

#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include "platform/emu/Immortal.h"
#include "platform/emu/Pool.h"

namespace Platform::Emu {

WorkerThreads::WorkerThreads() : process_(getpid()) {}

// Made on first use and never destroyed: workers may still be finishing at exit.
WorkerThreads& WorkerThreads::Instance() {
  static WorkerThreads* threads = Immortal(new WorkerThreads());
  return *threads;
}

// The thread is made under the lock, so that it finds its entry complete when it finishes.
bool WorkerThreads::Start(const std::shared_ptr<Pool>& pool, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetOtherProcessLocked();
  Position self = running_.end();
  try {
    self = running_.insert(running_.end(), Worker{{}, pool});
    self->thread = std::thread([this, self, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what it holds, its pool among them, goes while the thread still counts
      Finish(self);
    });
  } catch (const std::exception&) {
    if (self != running_.end()) running_.erase(self);
    return false;
  }
  return true;
}

// The worker's last step. The one that finished before it may still be unwinding, so it is
// joined outside the lock; this one is joined in turn by the next to finish, or by JoinAll.
void WorkerThreads::Finish(Position self) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(lastFinished_, std::move(self->thread));
    running_.erase(self);
    ++finishedCount_;
    finished_.notify_all();
  }
  if (previous.joinable()) previous.join();
}

// Work a running callback submits meanwhile starts new workers; they are waited for too.
bool WorkerThreads::JoinAll() {
  const std::thread::id caller = std::this_thread::get_id();
  bool waited = false;
  std::unique_lock<std::mutex> lock(mutex_);
  ForgetOtherProcessLocked();
  for (;;) {
    std::vector<std::shared_ptr<Pool>> pools;
    size_t others = 0;
    for (Worker& worker : running_) {
      if (worker.thread.get_id() == caller) continue;
      ++others;
      if (auto pool = worker.pool.lock()) pools.push_back(std::move(pool));
    }
    if (others == 0) break;
    waited = true;
    const uint64_t seen = finishedCount_;
    lock.unlock();
    for (const auto& pool : pools) pool->Close();
    pools.clear();
    lock.lock();
    finished_.wait(lock, [&] { return finishedCount_ != seen; });
  }
  std::thread last = std::move(lastFinished_);
  lock.unlock();
  if (last.joinable()) last.join();
  return waited;
}

// A forked child has only the thread that forked: the parent's workers are dropped unjoined,
// their records left as they are, since destroying a thread object never joined ends the process.
void WorkerThreads::ForgetOtherProcessLocked() {
  const int process = getpid();
  if (process == process_) return;
  process_ = process;
  Immortal(new std::list<Worker>(std::move(running_)));
  Immortal(new std::thread(std::move(lastFinished_)));
}

}  // namespace Platform::Emu
