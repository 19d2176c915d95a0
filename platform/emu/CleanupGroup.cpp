/*
 * Tracks a group's open items in a list, with an index from raw pointer to list position so that
 * removal needs no search. Closing the group empties both under the lock and goes on with local
 * lists, so a Remove arriving meanwhile can still take the lock.
 */
#include "platform/emu/CleanupGroup.h"

#include <vector>

#include "platform/emu/Pool.h"
#include "platform/emu/PoolItem.h"

namespace Platform::Emu {

void CleanupGroup::Add(std::shared_ptr<PoolItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken first, since the move leaves item null.
  PoolItem* key = item.get();
  members_.push_back(std::move(item));
  index_.emplace(key, std::prev(members_.end()));
}

void CleanupGroup::Remove(PoolItem* item) {
  std::shared_ptr<PoolItem> removed;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(item);
  // Also the case once CloseMembers has cleared the index.
  if (found == index_.end()) return;
  removed = std::move(*found->second);
  members_.erase(found->second);
  index_.erase(found);
}

// Members that close themselves meanwhile (a callback closing its own item) were claimed by
// their owner and are left alone.
void CleanupGroup::CloseMembers(bool cancelPending, void* cleanupContext) {
  std::list<std::shared_ptr<PoolItem>> members;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    members.swap(members_);
    index_.clear();
  }
  std::vector<std::shared_ptr<PoolItem>> claimed;
  for (auto& item : members) {
    if (item->ClaimForGroup()) claimed.push_back(item);
  }
  // Each step covers all claimed items before the next begins: stops and drops precede the first
  // wait, and release follows the last.
  for (auto& item : claimed) {
    item->Stop();
    if (cancelPending) item->GetPool().DropQueued(*item);
  }
  if (cancelPending) {
    for (auto& item : claimed) item->CallCancelCallback(cleanupContext);
  }
  for (auto& item : claimed) item->GetPool().WaitForCallbacks(*item, cancelPending);
  for (auto& item : claimed) item->ReleaseClaimed();
}

}  // namespace Platform::Emu
