/*
 * Runs a routine on a system thread and publishes its end under the dispatcher's lock, which
 * ExitCode takes as well. The thread's closure holds a reference to the object, so the object
 * outlives the routine even if the caller drops its own.
 */
#include "platform/emu/ThreadObject.h"

#include <unistd.h>

#include <system_error>

#include "platform/Threads.h"

namespace Platform::Emu {

ThreadObject::~ThreadObject() {
  if (!thread_.joinable()) return;
  // The last reference may be the thread's own, dropped as it finishes.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::shared_ptr<ThreadObject> ThreadObject::Start(Routine routine, void* parameter) {
  auto object = std::make_shared<ThreadObject>();
  {
    std::lock_guard<std::mutex> lock(object->threadMutex_);
    try {
      object->thread_ = std::thread([object, routine, parameter] { object->Run(routine, parameter); });
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  // The caller learns the id at once, as CreateThread hands it out.
  std::unique_lock<std::mutex> lock(object->startMutex_);
  // The id test also covers a thread that sent its notification before this wait began.
  object->started_.wait(lock, [&] { return object->id_ != 0; });
  return object;
}

void ThreadObject::Run(Routine routine, void* parameter) {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    id_ = GetCurrentThreadId();
  }
  started_.notify_one();
  const uint32_t code = routine(parameter);
  Dispatcher& dispatcher = Dispatcher::Instance();
  std::lock_guard<std::mutex> lock(dispatcher.Mutex());
  // Code and flag change in one hold of the lock, before the notification, so a waiter that sees
  // the end finds the final code.
  exitCode_ = code;
  ended_ = true;
  dispatcher.NotifyLocked(*this);
}

uint32_t ThreadObject::ExitCode() const {
  std::lock_guard<std::mutex> lock(Dispatcher::Instance().Mutex());
  return ended_ ? exitCode_ : kStillActive;
}

void ThreadObject::Reap() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // A thread cannot join itself, and a second call finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace Platform::Emu
