#pragma once
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Platform::Emu {

class PoolItem;

// The work items and timers made in environments bound to the group, while they are open.
class CleanupGroup : public std::enable_shared_from_this<CleanupGroup> {
 public:
  // The reference its handle stands for.
  void Open() { self_ = shared_from_this(); }
  void Release() { std::shared_ptr<CleanupGroup> self = std::move(self_); }

  void Add(std::shared_ptr<PoolItem> item);
  void Remove(PoolItem* item);
  // Closes every member still open; see CloseThreadpoolCleanupGroupMembers.
  void CloseMembers(bool cancelPending, void* cleanupContext);

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<PoolItem>> members_;
  std::unordered_map<PoolItem*, std::list<std::shared_ptr<PoolItem>>::iterator> index_;
  std::shared_ptr<CleanupGroup> self_;
};

}  // namespace Platform::Emu
