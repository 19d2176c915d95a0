/*
 * Keeps the items of each owner in two nested maps behind one reader-writer lock. Set and the two
 * removals take the lock exclusively, while calls to Get can share it. A removal unlinks a map
 * node under the lock, then runs clean-up from that detached node once the lock is free.
 */
#include "process/CustomData.h"

#include <new>
#include <string_view>
#include <utility>

#include "sdk/SRWLockGuard.h"

namespace Z::Process {

CustomData::~CustomData() {
  for (const auto& [owner, items] : owners_) CleanUp(items);
}

// Items in ascending name order, each with its own name.
void CustomData::CleanUp(const Items& items) {
  for (const auto& [name, item] : items) {
    if (item.cleanup != nullptr) (void)item.cleanup(name.c_str(), item.data);
  }
}

uint32_t CustomData::Set(const char* owner, const char* name, uint64_t data, Cleanup cleanup) {
  if (owner == nullptr || name == nullptr) return 16;
  SRWExclusiveGuard guard(lock_);
  try {
    // The text view lets the search run without building a String; an owner key is built only when
    // it is missing, so later items of that owner join the same inner map.
    auto found = owners_.find(std::string_view(owner));
    if (found == owners_.end()) found = owners_.try_emplace(String(owner)).first;
    Items& items = found->second;
    if (items.find(std::string_view(name)) != items.end()) return 33;
    items.try_emplace(String(name), Item{data, cleanup});
    return 0;
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

uint32_t CustomData::RemoveOwner(const char* owner, bool runCleanup) {
  if (owner == nullptr) return 16;
  // Declared outside the locked block so that the extracted node outlives the guard: its items
  // stay readable for clean-up and are freed on return, after the lock is released.
  Owners::node_type removed;
  {
    SRWExclusiveGuard guard(lock_);
    const auto found = owners_.find(std::string_view(owner));
    if (found == owners_.end()) return 3;
    removed = owners_.extract(found);
  }
  if (runCleanup) CleanUp(removed.mapped());
  return 0;
}

uint32_t CustomData::Remove(const char* owner, const char* name, bool runCleanup) {
  if (owner == nullptr || name == nullptr) return 16;
  Items::node_type removed;
  {
    SRWExclusiveGuard guard(lock_);
    const auto found = owners_.find(std::string_view(owner));
    if (found == owners_.end()) return 3;
    Items& items = found->second;
    const auto item = items.find(std::string_view(name));
    if (item == items.end()) return 3;
    removed = items.extract(item);
  }
  const Item& item = removed.mapped();
  // The name points into the detached node, which lives until this method returns; a clean-up
  // function that needs it longer must copy it.
  if (runCleanup && item.cleanup != nullptr) (void)item.cleanup(removed.key().c_str(), item.data);
  return 0;
}

uint64_t CustomData::Get(const char* owner, const char* name) {
  if (owner == nullptr || name == nullptr) return 0;
  SRWSharedGuard guard(lock_);
  const auto found = owners_.find(std::string_view(owner));
  if (found == owners_.end()) return 0;
  const auto item = found->second.find(std::string_view(name));
  return item == found->second.end() ? 0 : item->second.data;
}

}  // namespace Z::Process
