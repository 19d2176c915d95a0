#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>

#include "platform/Synchronization.h"
#include "process/IInternalManager.h"
#include "process/IManager.h"
#include "process/Process.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Debug {
class IManager;
}  // namespace Z::Debug

namespace Z::Props {
class IProps;
}  // namespace Z::Props

namespace Z::Process {

// The table of the processes the operation hub reports: a record per process, a tree of parent
// and child links under a root that stands for unknown parents, and two ordered maps, by pid
// (the active processes) and by puid (every node of the tree). An ended process stays in the
// tree, marked ended, while it has active descendants, so that the ancestry of a running
// process stays whole; it leaves with the last of them.
//
// One reader/writer lock covers the root, both maps and every node. It is held only while the
// table is searched or changed, never while a record lock is awaited and never while a record
// or its object is released: what leaves the tree is detached under the lock and freed after.
class Manager final : public Object<Manager, IManager, IInternalManager, IPlugin> {
 public:
  static constexpr const char* kClassId = "Z.Process.Manager";

  template <typename K, typename V>
  using Map = std::map<K, V, std::less<>, ZMem::STLAlloc<std::pair<const K, V>, ZMem::kStl>>;
  struct Node;
  // Keyed by the record's own puid text, which lives as long as the node; byte order, the
  // shorter text first where one is the other's prefix.
  using PuidMap = Map<std::string_view, Node*>;

  // A place in the tree. Counts cover the subtree below the node, the node itself not counted.
  // The node's puid and path are those of its record, which never change.
  struct Node {
    Node* parent = nullptr;
    Node* firstChild = nullptr;
    Node* lastChild = nullptr;
    Node* prevSibling = nullptr;
    Node* nextSibling = nullptr;
    uint64_t liveDescendants = 0;
    uint64_t endedDescendants = 0;
    uint64_t depth = 0;
    // Holds the record's first reference; null for the root.
    Process* record = nullptr;
    bool active = false;
    int64_t startTime = 0;
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    // The puid of the node it was linked under; empty under the root.
    ProcessText parentPuid;
    PuidMap::iterator puidEntry;
    // Links the nodes of a pruned subtree, breadth first, until they are freed.
    Node* pruned = nullptr;

    const char* Puid() const { return record != nullptr ? record->GetPuid() : ""; }
    const char* Path() const { return record != nullptr ? record->GetPath() : ""; }
  };

  // Where a look-up goes from the node its key finds.
  enum class Relation { kSelf, kParent, kFirstChild, kLastChild, kPrevSibling, kNextSibling };

  static IObject* Create(IObject* outer) { return Make(outer); }

  // The manager-wide rule-dump mode, which a process's rule store follows while its own is 0.
  // A host sets it from any thread. 0 until set.
  uint32_t SetU32Setting(uint32_t mode) override;
  uint32_t GetU32Setting() override { return ruleDumpMode_.load(std::memory_order_relaxed); }

  // Links a started process under its parent, as the parent pid names it unless the holder of
  // that pid started later than the process. 0; 33 when the puid is in the table (active or
  // ended); 22 when memory runs out or the manager is not started. A process that still held
  // the pid has ended without its end being reported: it is removed first.
  uint32_t AddProcess(IObject* process, bool driverWaits, int64_t startTime) override;
  // Ends a process. 0; 3 when the puid is not in the table or has ended already.
  uint32_t RemoveProcess(const char* puid) override;
  // Sets "parent_puid" of a loaded image to the puid of the active process holding its
  // "parent_pid". 0; 16 without props, a u32 "parent_pid" or a string "file.path"; 3 when no
  // active process holds that pid.
  uint32_t ResolveParentPuid(IObject* object) override;
  // Not built yet: 20.
  uint32_t ForEachProcessLocked(bool first, bool second, bool policyStoreLocked) override;
  uint32_t EvaluateAncestry(bool start, IObject* object, uint32_t parentPid, int64_t startTime, bool first,
                            bool second) override;
  uint32_t RemoveCustomDataOfOwner(const char* owner) override;
  uint32_t GetTreeByPuid(const char* puid, Props::Tree** tree) override;

  // Start makes the root (22 when it cannot) and takes the recorder; Stop empties the table and
  // lets the recorder go; Abort stops.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t status, const char* failedName, uint32_t phase) override;

  // A record found by its key and the relation, with one reference and its lock held (shared
  // for a reader, exclusive for a writer); null when the key, the link or the record is
  // missing. The caller gives it back with the view's Release.
  IReader* GetReader(uint32_t pid, Relation relation);
  IWriter* GetWriter(uint32_t pid, Relation relation);
  IReader* GetReader(const char* puid, Relation relation);
  IWriter* GetWriter(const char* puid, Relation relation);
  // The first or last top-level process (a child of the root).
  IReader* GetTopLevelReader(bool last);
  IWriter* GetTopLevelWriter(bool last);

 private:
  friend class Object<Manager, IManager, IInternalManager, IPlugin>;

  // What a change of the table leaves for after the lock: a detached subtree to free, and the
  // puid of a process that ended but stays in the tree.
  struct Leftovers {
    Node* pruned = nullptr;
    bool keptEnded = false;
    ProcessText keptPuid;
  };

  Manager();
  ~Manager() override;

  uint32_t Insert(Process* record, Props::IProps* props, uint32_t parentPid, Leftovers& leftovers);
  void Remove(Node* node, Leftovers& leftovers);
  Node* Prune(Node* top);
  void AfterChange(Leftovers& leftovers);
  static void FreeDetached(Node* pruned);
  void MarkInactive(const char* puid);

  static Node* Related(Node* node, Relation relation);
  // The record of the node `locate` finds under the shared lock, with one reference added.
  template <typename Locate>
  Process* TakeRecord(Locate locate);
  Node* ByPid(uint32_t pid) const;
  Node* ByPuid(const char* puid) const;

  Node* root_ = nullptr;
  Map<uint32_t, Node*> byPid_;
  PuidMap byPuid_;
  Platform::SRWLOCK lock_;
  Debug::IManager* recorder_ = nullptr;
  std::atomic<uint32_t> ruleDumpMode_{0};
};

}  // namespace Z::Process
