/*
 * Runs submitted functions on a private system pool. Create binds the pool and the cleanup group
 * into environment_, and each Submit passes that environment along with a heap record, which
 * Callback unpacks, runs and frees. Close drains the group before it releases the pool, and also
 * serves as the rollback when Create fails partway.
 */
#include "cx/ThreadPool.h"

#include "cx/ProcessHeap.h"
#include "platform/LastError.h"

namespace CX::Sys {

namespace {

// One submission: what the work callback runs, freed by the callback itself.
struct WorkItem {
  void* argument;
  ThreadPool::WorkFunction function;
};

}  // namespace

Result ThreadPool::Create(uint32_t minimumThreads, uint32_t maximumThreads) {
  if (pool_ != nullptr) return Result::Code(17);
  pool_ = Platform::CreateThreadpool(nullptr);
  if (pool_ == nullptr) {
    return Result::Formatted(23, "CreateThreadpool failed with error {1}", Platform::GetLastError());
  }
  Platform::SetThreadpoolThreadMaximum(pool_, maximumThreads);
  if (!Platform::SetThreadpoolThreadMinimum(pool_, minimumThreads)) {
    // The result is built before Close, whose system calls could replace the last error.
    const Result failed =
        Result::Formatted(23, "SetThreadpoolThreadMinimum failed with error {1}", Platform::GetLastError());
    Close();
    return failed;
  }
  cleanupGroup_ = Platform::CreateThreadpoolCleanupGroup();
  if (cleanupGroup_ == nullptr) {
    const Result failed =
        Result::Formatted(23, "CreateThreadpoolCleanupGroup failed with error {1}", Platform::GetLastError());
    Close();
    return failed;
  }
  Platform::InitializeThreadpoolEnvironment(&environment_);
  Platform::SetThreadpoolCallbackPriority(&environment_, Platform::TP_CALLBACK_PRIORITY_NORMAL);
  Platform::SetThreadpoolCallbackPool(&environment_, pool_);
  Platform::SetThreadpoolCallbackCleanupGroup(&environment_, cleanupGroup_, nullptr);
  return Result::Ok();
}

Result ThreadPool::Submit(WorkFunction function, void* argument) {
  if (pool_ == nullptr) return Result::Code(17);
  auto* item = static_cast<WorkItem*>(ProcessHeap::Alloc(sizeof(WorkItem)));
  if (item == nullptr) return Result::Text(22, "Memory allocation error");
  *item = WorkItem{argument, function};
  Platform::PTP_WORK work = Platform::CreateThreadpoolWork(&ThreadPool::Callback, item, &environment_);
  if (work == nullptr) {
    const uint32_t error = Platform::GetLastError();
    // No callback will ever run for this record, so it is freed here.
    ProcessHeap::Free(item);
    return Result::Formatted(23, "CreateThreadpoolWork failed with error {1}", error);
  }
  Platform::SubmitThreadpoolWork(work);
  return Result::Ok();
}

void ThreadPool::Callback(Platform::PTP_CALLBACK_INSTANCE instance, void* context, Platform::PTP_WORK work) {
  auto* item = static_cast<WorkItem*>(context);
  item->function(instance, item->argument);
  ProcessHeap::Free(item);
  // Each item runs once: its work object goes with it.
  Platform::CloseThreadpoolWork(work);
}

Result ThreadPool::Close() {
  if (cleanupGroup_ != nullptr) {
    // Passing false lets queued callbacks run instead of cancelling them, so each WorkItem still
    // reaches the Free in Callback. The call blocks until they finish, so a work function that
    // calls Close on its own pool would wait for itself.
    Platform::CloseThreadpoolCleanupGroupMembers(cleanupGroup_, false, nullptr);
    Platform::CloseThreadpoolCleanupGroup(cleanupGroup_);
    cleanupGroup_ = nullptr;
  }
  if (pool_ != nullptr) {
    Platform::CloseThreadpool(pool_);
    pool_ = nullptr;
  }
  // Reached even when Create never ran; the reset drops the stale pool and group pointers, so
  // Create may follow.
  Platform::DestroyThreadpoolEnvironment(&environment_);
  environment_ = Platform::TP_CALLBACK_ENVIRON{};
  return Result::Ok();
}

}  // namespace CX::Sys
