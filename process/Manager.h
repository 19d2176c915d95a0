#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "platform/Synchronization.h"
#include "cx/WideString.h"
#include "process/IHelper.h"
#include "process/IInternalManager.h"
#include "process/IManager.h"
#include "process/Process.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Debug {
class IManager;
}  // namespace Z::Debug

namespace Z::Paths {
class IVolumeDesignators;
}  // namespace Z::Paths

namespace Z::Policy {
class IAllRules;
}  // namespace Z::Policy

namespace Z::Props {
class IProps;
class Tree;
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
//
// Operations that hold several record locks at once (ancestor trees, evaluations of every
// process, custom-data removal) take them in one order: ascending start time, then ascending
// pid. A parent never starts after its child, so a tree's locks come parent first.
class Manager final : public Object<Manager, IManager, IInternalManager, IHelper, IPlugin> {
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

  // --- Properties (IManager and IHelper) ---

  uint32_t LoadProps(IObject* process, void* context) override;
  uint32_t SaveProps(IObject* process) override;
  // The NTFS file id and USN of a file by DOS or "\Device\" path. 0; 13 when it does not
  // open; 23 when either cannot be read.
  static uint32_t ReadFileIds(const WChar* path, uint64_t& fileId, uint64_t& usn);

  // --- Snapshots ---

  ISnapshot* SnapshotByPid(uint32_t pid, uint64_t maxDepth) override;
  ISnapshot* SnapshotByPuid(const char* puid, uint64_t maxDepth) override;

  // --- Look-ups ---

  IReader* GetFirstReader() override { return GetTopLevelReader(false); }
  IWriter* GetFirstWriter() override { return GetTopLevelWriter(false); }
  IReader* GetLastReader() override { return GetTopLevelReader(true); }
  IWriter* GetLastWriter() override { return GetTopLevelWriter(true); }
  IReader* GetReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kSelf); }
  IWriter* GetWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kSelf); }
  IReader* GetParentReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kParent); }
  IWriter* GetParentWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kParent); }
  IReader* GetFirstChildReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kFirstChild); }
  IWriter* GetFirstChildWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kFirstChild); }
  IReader* GetLastChildReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kLastChild); }
  IWriter* GetLastChildWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kLastChild); }
  IReader* GetPrevSiblingReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kPrevSibling); }
  IWriter* GetPrevSiblingWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kPrevSibling); }
  IReader* GetNextSiblingReaderByPid(uint32_t pid) override { return GetReader(pid, Relation::kNextSibling); }
  IWriter* GetNextSiblingWriterByPid(uint32_t pid) override { return GetWriter(pid, Relation::kNextSibling); }
  IReader* GetReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kSelf); }
  IWriter* GetWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kSelf); }
  IReader* GetParentReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kParent); }
  IWriter* GetParentWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kParent); }
  IReader* GetFirstChildReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kFirstChild); }
  IWriter* GetFirstChildWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kFirstChild); }
  IReader* GetLastChildReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kLastChild); }
  IWriter* GetLastChildWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kLastChild); }
  IReader* GetPrevSiblingReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kPrevSibling); }
  IWriter* GetPrevSiblingWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kPrevSibling); }
  IReader* GetNextSiblingReaderByPuid(const char* puid) override { return GetReader(puid, Relation::kNextSibling); }
  IWriter* GetNextSiblingWriterByPuid(const char* puid) override { return GetWriter(puid, Relation::kNextSibling); }

  // --- Ancestor trees ---

  uint32_t GetTreeByPid(uint32_t pid, Props::Tree** tree) override;
  uint32_t GetTreeForObject(Props::IProps* props, Props::Tree** tree) override;
  uint32_t ReleaseTree(Props::Tree* tree) override;

  // The manager-wide rule-dump mode, which a process's rule store follows while its own is 0.
  // A host sets it from any thread. 0 until set.
  uint32_t SetU32Setting(uint32_t mode) override;
  uint32_t GetU32Setting() override { return ruleDumpMode_.load(std::memory_order_relaxed); }

  // --- Call-back look-ups (IHelper) ---

  uint32_t WithFirstReader(Callback callback, uint64_t context) override;
  uint32_t WithFirstWriter(Callback callback, uint64_t context) override;
  uint32_t WithLastReader(Callback callback, uint64_t context) override;
  uint32_t WithLastWriter(Callback callback, uint64_t context) override;
  uint32_t WithReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithParentReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithParentWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithFirstChildReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithFirstChildWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithLastChildReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithLastChildWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithPrevSiblingReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithPrevSiblingWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithNextSiblingReaderByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithNextSiblingWriterByPid(uint32_t pid, Callback callback, uint64_t context) override;
  uint32_t WithReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithWriterByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithParentReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithParentWriterByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithFirstChildReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithFirstChildWriterByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithLastChildReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithLastChildWriterByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithPrevSiblingReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithPrevSiblingWriterByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithNextSiblingReaderByPuid(const char* puid, Callback callback, uint64_t context) override;
  uint32_t WithNextSiblingWriterByPuid(const char* puid, Callback callback, uint64_t context) override;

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
  // Evaluates the policy again for every active process, over its ancestors, with every record
  // of the table held exclusive. 0; 18 without a policy store.
  uint32_t ForEachProcessLocked(bool first, bool second, bool policyStoreLocked) override;
  // Evaluates the policy for a process being started (or an image being loaded) over its
  // ancestors, from the holder of the parent pid unless that started after `startTime`, held
  // shared meanwhile. The store's status; 18 without a policy store.
  uint32_t EvaluateAncestry(bool start, IObject* object, uint32_t parentPid, int64_t startTime, bool first,
                            bool second) override;
  // Always 0.
  uint32_t RemoveCustomDataOfOwner(const char* owner) override;
  uint32_t GetTreeByPuid(const char* puid, Props::Tree** tree) override;

  // Start makes the root (22 when it cannot) and takes the recorder; PostStart takes the
  // policy store and the volume designators; Stop empties the table and lets all three go;
  // Abort stops.
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override;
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
  friend class Object<Manager, IManager, IInternalManager, IHelper, IPlugin>;

  // What a change of the table leaves for after the lock: a detached subtree to free, and the
  // puid of a process that ended but stays in the tree.
  struct Leftovers {
    Node* pruned = nullptr;
    bool keptEnded = false;
    ProcessText keptPuid;
  };

  // A record of an operation that locks many: one reference from collection to give-back.
  struct WalkEntry {
    Process* record = nullptr;
    IWriter* writer = nullptr;
    // Where the record's ancestors, parent first, lie in the walk's list of them.
    size_t firstAncestor = 0;
    size_t ancestorCount = 0;
  };
  using WalkList = std::vector<WalkEntry, ZMem::STLAlloc<WalkEntry, ZMem::kProcess>>;
  using ProcessList = std::vector<Process*, ZMem::STLAlloc<Process*, ZMem::kProcess>>;

  Manager();
  ~Manager() override;

  uint32_t Insert(Process* record, Props::IProps* props, uint32_t parentPid, Leftovers& leftovers);
  void Remove(Node* node, Leftovers& leftovers);
  Node* Prune(Node* top);
  void AfterChange(Leftovers& leftovers);
  static void FreeDetached(Node* pruned);
  void MarkInactive(const char* puid);

  void ReleaseServices();
  static void SortByLockOrder(WalkList& entries);
  // Every record of the table whose object passes `keep`, in puid order; false when memory
  // runs out (what was collected is given back).
  template <typename Keep>
  bool CollectAll(WalkList& entries, Keep keep, ProcessList* ancestors);
  static void GiveBack(WalkList& entries);
  // A tree of the node `locate` finds under the shared lock and its ancestors, after `first`
  // when given (a process not in the table). 0; 3 when nothing is found and there is no
  // `first`; 22.
  template <typename Locate>
  uint32_t BuildTree(Locate locate, Props::IProps* first, Props::Tree** out);
  template <typename Locate>
  ISnapshot* TakeSnapshot(Locate locate, uint64_t maxDepth);
  template <typename LookUp>
  uint32_t WithRecord(LookUp lookUp, Callback& callback, uint64_t context);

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
  // Taken at PostStart, let go at Stop; read from any thread meanwhile.
  std::atomic<Policy::IAllRules*> policyStore_{nullptr};
  std::atomic<Paths::IVolumeDesignators*> designators_{nullptr};
};

}  // namespace Z::Process
