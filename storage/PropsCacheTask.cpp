/*
 * Runs the cache's clean as a task: each run looks the cache up through the object manager, which
 * the task keeps referenced from construction to destruction, cleans it and releases it again.
 */
#include "storage/PropsCacheTask.h"

#include "cx/Logger.h"
#include "sdk/IObjectManager.h"
#include "storage/IPropsCache.h"

namespace Z::PropsCache {
namespace {

constexpr const char* kTag = "Z.PropsCache.Task";

}  // namespace

Task::Task(IObjectManager* manager, uint32_t priority) : manager_(manager), priority_(priority) {
  if (manager_ != nullptr) manager_->AddRef();
}

Task::~Task() {
  if (manager_ != nullptr) manager_->Release();
}

uint32_t Task::Run() {
  Props::IPropsCache* cache = Z::GetInterface<Props::IPropsCache>(manager_);
  if (cache == nullptr) return 0;
  // A failed clean is only logged; the run still returns 0.
  if (const uint32_t status = cache->Clean(); status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Error cleaning cache {1}", status);
  } else {
    CX_LOG(CX::Log::kInformation, kTag, "Cleaning cache done");
  }
  cache->Release();
  return 0;
}

}  // namespace Z::PropsCache
