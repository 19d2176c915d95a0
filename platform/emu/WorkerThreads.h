#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Platform::Emu {

class Pool;

// The worker threads of every pool. Unlike the system's, they run this library's code to their
// last instruction, so none is left to end on its own: a worker that finishes joins the one
// that finished before it, and the library's unload waits for all of them.
class WorkerThreads {
 public:
  WorkerThreads();
  static WorkerThreads& Instance();

  // Runs `body` on a new thread that serves `pool`; false when the system makes none.
  bool Start(const std::shared_ptr<Pool>& pool, std::function<void()> body);
  // Closes the pools of the workers still running, waits until every one has ended and joins
  // them; a caller that is a worker itself is left out. True when there was any to wait for.
  bool JoinAll();

 private:
  struct Worker {
    std::thread thread;
    std::weak_ptr<Pool> pool;
  };
  using Position = std::list<Worker>::iterator;

  void Finish(Position self);
  void ForgetOtherProcessLocked();

  std::mutex mutex_;
  int process_;  // whose threads the records are
  std::condition_variable finished_;
  std::list<Worker> running_;
  uint64_t finishedCount_ = 0;
  std::thread lastFinished_;  // ended or about to; joined by the next to finish or by JoinAll
};

}  // namespace Platform::Emu
