// The process manager's snapshots of the tree and its look-ups in call-back form.
#include <new>
#include <vector>

#include "process/Manager.h"
#include "process/Snapshot.h"
#include "sdk/SRWLockGuard.h"

namespace Z::Process {
namespace {

// Set while a call-back of any manager runs on this thread, so that it cannot ask for a record
// again and wait on a lock it holds.
thread_local bool tInCallback = false;

}  // namespace

// --- Snapshots ---

// Under the manager lock for the whole walk, so the tree cannot change meanwhile; the record
// fields copied never change, and the active flag is read atomically.
template <typename Locate>
ISnapshot* Manager::TakeSnapshot(Locate locate, uint64_t maxDepth) {
  SRWSharedGuard guard(lock_);
  Node* start = locate();
  // Null covers an unknown key and also a root that does not exist, as before Start.
  if (start == nullptr) return nullptr;
  Snapshot* snapshot = Snapshot::Make(nullptr);
  if (snapshot == nullptr) return nullptr;
  try {
    // The vector serves as a breadth-first queue that grows while `next` moves along it. It is
    // indexed, not iterated, because push_back may move the elements. A node's children are
    // appended when its turn comes, so a process precedes its descendants in the snapshot. The
    // start node itself gets no entry.
    std::vector<Node*, ZMem::STLAlloc<Node*, ZMem::kProcess>> queue{start};
    for (size_t next = 0; next < queue.size(); ++next) {
      Node* node = queue[next];
      // A maxDepth of 0 means no limit. With a start at depth 1 and a maxDepth of 2, nodes at
      // depth 2 are expanded (2 - 1 < 2) but nodes at depth 3 are not (3 - 1 = 2), so entries run
      // to relative depth 2.
      if (maxDepth != 0 && node->depth - start->depth >= maxDepth) continue;
      for (Node* child = node->firstChild; child != nullptr; child = child->nextSibling) {
        queue.push_back(child);
        SnapshotEntry entry;
        // The root has no record, so an entry for a top-level process keeps the parent fields it
        // was constructed with.
        if (node->record != nullptr) {
          entry.parentPid = node->record->GetPid();
          entry.parentPuid = node->record->GetPuid();
        }
        // No null test is needed here: only the root lacks a record, and the root is nobody's
        // child.
        entry.pid = child->record->GetPid();
        entry.puid = child->record->GetPuid();
        entry.active = child->record->IsActive();
        entry.depth = child->depth - start->depth;
        // The counts cover the whole subtree even where maxDepth cuts the walk, so an entry can
        // report descendants that have no entries of their own.
        entry.liveDescendants = child->liveDescendants;
        entry.endedDescendants = child->endedDescendants;
        // One failed append drops the whole snapshot; a caller gets a complete one or null.
        if (snapshot->Append(entry, child->record->GetPath()) != 0) {
          snapshot->Release();
          return nullptr;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    snapshot->Release();
    return nullptr;
  }
  return snapshot;
}

ISnapshot* Manager::SnapshotByPid(uint32_t pid, uint64_t maxDepth) {
  // Pid 0 selects the root and so the whole table. The lambda runs inside TakeSnapshot after the
  // lock is taken, which is what lets it read root_ and the map.
  return TakeSnapshot([&] { return pid == 0 ? root_ : ByPid(pid); }, maxDepth);
}

ISnapshot* Manager::SnapshotByPuid(const char* puid, uint64_t maxDepth) {
  return TakeSnapshot([&] { return puid == nullptr || puid[0] == '\0' ? root_ : ByPuid(puid); }, maxDepth);
}

// --- Call-back look-ups ---

template <typename LookUp>
uint32_t Manager::WithRecord(LookUp lookUp, Callback& callback, uint64_t context) {
  // Tested before the look-up, since the look-up is what would wait for a record lock. Only these
  // call-back forms test the flag.
  if (tInCallback) return 17;
  if (!callback) return 16;
  auto* record = lookUp();
  // 23 stands for a missing key, a missing link (such as the parent of a top-level process) and a
  // missing record alike.
  if (record == nullptr) return 23;
  // Set only once the record is held, so the early returns above leave the flag clear. The
  // call-back's own result is dropped: 0 says that it ran, not that it succeeded.
  tInCallback = true;
  (void)callback(record->GetObject(), context);
  tInCallback = false;
  // Gives back both the lock and the reference the look-up took, so the call-back must not keep
  // using the object on the strength of this hold.
  record->Release();
  return 0;
}

uint32_t Manager::WithFirstReader(Callback callback, uint64_t context) {
  return WithRecord([&] { return GetFirstReader(); }, callback, context);
}
uint32_t Manager::WithFirstWriter(Callback callback, uint64_t context) {
  return WithRecord([&] { return GetFirstWriter(); }, callback, context);
}
uint32_t Manager::WithLastReader(Callback callback, uint64_t context) {
  return WithRecord([&] { return GetLastReader(); }, callback, context);
}
uint32_t Manager::WithLastWriter(Callback callback, uint64_t context) {
  return WithRecord([&] { return GetLastWriter(); }, callback, context);
}

// Name is pasted twice: ReaderByPid defines WithReaderByPid, which calls GetReaderByPid. Whether
// the record is held shared or exclusive thus follows from the Get function named.
#define Z_PROCESS_WITH_LOOKUP(Name, KeyType, key)                                            \
  uint32_t Manager::With##Name(KeyType key, Callback callback, uint64_t context) {           \
    return WithRecord([&] { return Get##Name(key); }, callback, context);                    \
  }
Z_PROCESS_WITH_LOOKUP(ReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(WriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(ParentReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(ParentWriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(FirstChildReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(FirstChildWriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(LastChildReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(LastChildWriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(PrevSiblingReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(PrevSiblingWriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(NextSiblingReaderByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(NextSiblingWriterByPid, uint32_t, pid)
Z_PROCESS_WITH_LOOKUP(ReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(WriterByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(ParentReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(ParentWriterByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(FirstChildReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(FirstChildWriterByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(LastChildReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(LastChildWriterByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(PrevSiblingReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(PrevSiblingWriterByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(NextSiblingReaderByPuid, const char*, puid)
Z_PROCESS_WITH_LOOKUP(NextSiblingWriterByPuid, const char*, puid)

#undef Z_PROCESS_WITH_LOOKUP

}  // namespace Z::Process
