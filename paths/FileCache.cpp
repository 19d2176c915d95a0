/*
 * Turns a semicolon-separated root list into a background walk task, and relays volume and file
 * enumeration to the property cache. StartDiscovery splits the roots, finds the executor through
 * the owner, packs the callbacks into a Task's arguments and queues it; the walking itself happens
 * later in the task. The enumeration methods share WithCache, which finds the cache, makes one
 * call and releases it. No cursor is stored here, so the caller carries it from a Begin call
 * through the Next calls to the matching End.
 */
#include "paths/FileCache.h"

#include <utility>

#include "cx/Logger.h"
#include "paths/FileCacheTask.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/ITaskExecutor.h"
#include "sdk/QueryInterface.h"
#include "storage/IPropsCache.h"
#include "values/PropsV1.h"

namespace Z::FileCache {
namespace {

constexpr const char* kTag = "Z.FileCache.FileCache";
const SDK::ClassRegistration kRegistration{FileCache::kClassId, &FileCache::Create};

// Roots separated by ";", empty pieces skipped and one trailing backslash dropped ("C:\" is "C:").
bool SplitRoots(const WChar* roots, Task::RootList& out) {
  // A null list succeeds with no roots, which the task takes as a request to walk the fixed
  // drives.
  if (roots == nullptr) return true;
  try {
    const WChar* start = roots;
    for (const WChar* at = roots;; ++at) {
      // The closing zero counts as a separator too, so the last piece is added before the loop
      // ends. "C:\;;D:\data" gives "C:" and "D:\data"; the middle piece has length 0 and is
      // dropped.
      if (*at != u';' && *at != 0) continue;
      size_t length = static_cast<size_t>(at - start);
      if (length > 0 && start[length - 1] == u'\\') --length;
      if (length > 0) out.emplace_back(start, length);
      if (*at == 0) break;
      start = at + 1;
    }
  } catch (...) {
    // Adding a root can throw when memory runs out. StartDiscovery then answers 22 and no
    // exception leaves through the interface.
    return false;
  }
  return true;
}

}  // namespace

FileCache::FileCache() { CX_LOG(CX::Log::kDebug, kTag, "FileCache::FileCache"); }

FileCache::~FileCache() { CX_LOG(CX::Log::kDebug, kTag, "FileCache::~FileCache"); }

uint32_t FileCache::SetOption(uint32_t value) {
  option_.store(value, std::memory_order_relaxed);
  return 0;
}

uint32_t FileCache::GetOption() { return option_.load(std::memory_order_relaxed); }

// Makes one discovery task and hands it to the executor, which runs it once in the background.
uint32_t FileCache::StartDiscovery(const WChar* roots, uint32_t normalPriority, FileCallback fileCallback,
                                   void* fileContext, EventCallback eventCallback, void* eventContext,
                                   const char* name, uint64_t id, uint32_t reportFlags, IDiscovery** out) {
  Task::RootList list;
  if (!SplitRoots(roots, list)) return 22;
  IObjectManager* manager = GetOwner();
  TaskExecutor::ITaskExecutor* executor = Z::GetInterface<TaskExecutor::ITaskExecutor>(manager);
  // From here on the executor reference is held, so each later way out has to release it.
  if (executor == nullptr) return 23;

  DiscoveryArgs args;
  args.manager = manager;
  args.fileCallback = fileCallback;
  args.fileContext = fileContext;
  args.eventCallback = eventCallback;
  args.eventContext = eventContext;
  args.name = name;
  args.id = id;
  args.reportFlags = reportFlags;
  args.priority = normalPriority != 0 ? 1 : 0;
  Task* task = Task::Make(nullptr, args, std::move(list));
  if (task == nullptr) {
    executor->Release();
    return 22;
  }
  // The executor works in the background, so callbacks can arrive before this method has filled
  // `out`. When queueing fails, `out` keeps its old value.
  const uint32_t status = executor->AddTask(task);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to add task {1}", status);
  } else if (out != nullptr) {
    *out = Z::QueryInterface<IDiscovery>(task);
  }
  // This drops the reference that Make gave, on success and failure alike. A queued task lives on
  // through the references others hold, such as the one handed out in `out`.
  task->Release();
  executor->Release();
  return status;
}

// The status of `call` is passed on unchanged, so a 23 can also come from the call itself and not
// just from a missing cache.
template <typename Call>
uint32_t FileCache::WithCache(Call&& call) {
  Props::IPropsCache* cache = Z::GetInterface<Props::IPropsCache>(GetOwner());
  if (cache == nullptr) return 23;
  const uint32_t status = call(*cache);
  cache->Release();
  return status;
}

uint32_t FileCache::BeginVolumeEnumeration(void** cursor) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.BeginVolumeEnumeration(cursor); });
}

uint32_t FileCache::EndEnumeration(void* cursor) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.EndEnumeration(cursor); });
}

uint32_t FileCache::NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, char* guidText, char* letter,
                               uint32_t* fileSystem, uint32_t* volumeType) {
  return WithCache([&](Props::IPropsCache& cache) {
    return cache.NextVolume(cursor, journalId, guid, guidText, letter, fileSystem, volumeType);
  });
}

uint32_t FileCache::NextVolume(void* cursor, uint64_t* journalId, uint8_t* guid, WChar* guidText, WChar* letter,
                               uint32_t* fileSystem, uint32_t* volumeType) {
  return WithCache([&](Props::IPropsCache& cache) {
    return cache.NextVolume(cursor, journalId, guid, guidText, letter, fileSystem, volumeType);
  });
}

uint32_t FileCache::BeginFileEnumeration(void** cursor, const WChar* pattern) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.BeginFileEnumeration(cursor, pattern); });
}

uint32_t FileCache::BeginFileEnumeration(void** cursor, const char* pattern) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.BeginFileEnumeration(cursor, pattern); });
}

uint32_t FileCache::BeginFileEnumeration(void** cursor, const uint8_t* guid) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.BeginFileEnumeration(cursor, guid); });
}

uint32_t FileCache::EndFileEnumeration(void* cursor) {
  return WithCache([&](Props::IPropsCache& cache) { return cache.EndFileEnumeration(cursor); });
}

// The next file's properties in a collection of the caller's; `out` untouched unless found.
uint32_t FileCache::NextFile(void* cursor, Props::IProps** out) {
  // The return type is spelled out because the lambda returns both the int literal 23 and a
  // uint32_t, which deduction would reject.
  return WithCache([&](Props::IPropsCache& cache) -> uint32_t {
    Props::PropsV1* props = Props::PropsV1::Create();
    if (props == nullptr) return 23;
    const uint32_t status = cache.NextFile(cursor, props);
    if (status == 0 && out != nullptr) *out = Z::QueryInterface<Props::IProps>(props);
    // After a hit the caller's own reference keeps the collection alive; otherwise this release
    // gives up the unused one.
    props->Release();
    return status;
  });
}

}  // namespace Z::FileCache
