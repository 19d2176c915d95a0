#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/emu/Waitable.h"

namespace Platform::Emu {

// A thread behind a handle: signalled once its start routine has returned, with the routine's
// result as exit code. The system thread is joined by the first wait that sees it end, or by
// the object's destruction, so that nothing of it is still running afterwards.
class ThreadObject : public WaitableObject {
 public:
  using Routine = uint32_t (*)(void*);

  ThreadObject() : WaitableObject(ObjectKind::Thread) {}
  ~ThreadObject() override;

  // Runs the routine on a new thread; null when the system cannot make one.
  static std::shared_ptr<ThreadObject> Start(Routine routine, void* parameter);

  uint32_t Id() const { return id_; }
  // The exit code, or kStillActive while the thread runs.
  uint32_t ExitCode() const;
  // Joins the system thread after a wait has seen it end.
  void Reap();

 protected:
  bool IsSignalledLocked() const override { return ended_; }

 private:
  void Run(Routine routine, void* parameter);

  std::mutex startMutex_;
  std::condition_variable started_;
  uint32_t id_ = 0;  // written by the new thread before Start returns

  std::mutex threadMutex_;
  std::thread thread_;

  bool ended_ = false;  // these two guarded by the dispatcher lock
  uint32_t exitCode_ = 0;
};

}  // namespace Platform::Emu
