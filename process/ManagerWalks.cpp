// The process manager's operations that hold several records at once: ancestor trees, the
// policy evaluated over a process's ancestors or over every process, and custom data removed
// from every process. Records are locked in the record lock order and given back in reverse.
#include <algorithm>
#include <new>
#include <vector>

#include "cx/Logger.h"
#include "policy/IAllRules.h"
#include "process/ICustomData.h"
#include "process/Manager.h"
#include "process/Tree.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "values/IProps.h"

namespace Z::Process {
namespace {

constexpr const char* kTag = Manager::kClassId;

bool LocksBefore(Process* a, Process* b) {
  if (a->GetStartTime() != b->GetStartTime()) return a->GetStartTime() < b->GetStartTime();
  return a->GetPid() < b->GetPid();
}

// Appends the props of a record's object as the next level; the record keeps them alive.
void AppendLevel(Props::Tree& tree, IObject* object) {
  if (Props::IProps* props = Z::QueryInterface<Props::IProps>(object)) {
    (void)tree.Append(props);
    props->Release();
  }
}

// Records of one call: on the stack for the depths trees usually have, on the heap beyond.
template <typename T>
class CallArray {
 public:
  // Room for `count` entries, each empty; false when memory runs out.
  bool Resize(size_t count) {
    if (count <= kInline) {
      std::fill_n(inline_, count, T{});
      return true;
    }
    try {
      heap_.assign(count, T{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    data_ = heap_.data();
    return true;
  }
  T& operator[](size_t index) { return data_[index]; }

 private:
  static constexpr size_t kInline = 32;
  T inline_[kInline];
  std::vector<T, ZMem::STLAlloc<T, ZMem::kProcess>> heap_;
  T* data_ = inline_;
};

Props::Tree* NewTree() {
  void* storage = ZMem::Allocate(ZMem::kProcess, sizeof(Props::Tree));
  return storage != nullptr ? new (storage) Props::Tree : nullptr;
}

void FreeTree(Props::Tree* tree) {
  tree->~Tree();
  ZMem::Free(ZMem::kProcess, tree);
}

}  // namespace

void Manager::SortByLockOrder(WalkList& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return LocksBefore(a.record, b.record); });
}

// Manager lock taken shared here. The references taken under it keep the records alive after.
template <typename Keep>
bool Manager::CollectAll(WalkList& entries, Keep keep, ProcessList* ancestors) {
  SRWSharedGuard guard(lock_);
  try {
    entries.reserve(byPuid_.size());
    for (const auto& [puid, node] : byPuid_) {
      if (node->record == nullptr || !keep(node->record->GetObject())) continue;
      WalkEntry entry;
      entry.record = node->record;
      if (ancestors != nullptr) {
        entry.firstAncestor = ancestors->size();
        for (Node* above = node->parent; above != nullptr && above->record != nullptr; above = above->parent) {
          ancestors->push_back(above->record);
        }
        entry.ancestorCount = ancestors->size() - entry.firstAncestor;
      }
      entries.push_back(entry);
      node->record->AddReference();
    }
  } catch (const std::bad_alloc&) {
    // None of these is a last reference: the tree holds one of each.
    for (WalkEntry& entry : entries) entry.record->ReleaseReference();
    entries.clear();
    return false;
  }
  return true;
}

void Manager::GiveBack(WalkList& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->writer != nullptr) {
      entry->writer->Release();
    } else {
      entry->record->ReleaseReference();
    }
  }
  entries.clear();
}

// --- The policy over a process's ancestors ---

uint32_t Manager::EvaluateAncestry(bool start, IObject* object, uint32_t parentPid, int64_t startTime, bool first,
                                   bool second) {
  Policy::IAllRules* store = policyStore_.load(std::memory_order_acquire);
  if (store == nullptr) return 18;
  Props::IProps* props = Z::QueryInterface<Props::IProps>(object);
  // The ancestors nearest first, the same records in lock order, and the reader each ancestor
  // is given.
  CallArray<Process*> ancestry, locks;
  CallArray<IReader*> readers;
  size_t count = 0;
  {
    SRWSharedGuard guard(lock_);
    Node* parent = ByPid(parentPid);
    // A parent that started later holds a pid that was reused.
    if (parent != nullptr && parent->record != nullptr && parent->startTime <= startTime) {
      const size_t depth = parent->depth;
      if (!ancestry.Resize(depth) || !locks.Resize(depth) || !readers.Resize(depth)) {
        if (props != nullptr) props->Release();
        return 22;
      }
      for (Node* node = parent; node != nullptr && node->record != nullptr && count < depth; node = node->parent) {
        ancestry[count] = locks[count] = node->record;
        node->record->AddReference();
        ++count;
      }
    }
  }
  std::sort(&locks[0], &locks[0] + count, LocksBefore);
  // Two ancestors with one pid (an ended process and a younger holder of its pid) leave the
  // farther one without a reader; it is left out below.
  for (size_t i = 0; i < count; ++i) {
    IReader* reader = locks[i]->LockShared();
    for (size_t j = 0; j < count; ++j) {
      if (ancestry[j]->GetPid() == locks[i]->GetPid()) {
        readers[j] = reader;
        break;
      }
    }
  }
  Props::Tree tree;
  if (props != nullptr) {
    (void)tree.Append(props);
    for (size_t j = 0; j < count; ++j) {
      if (readers[j] == nullptr) {
        CX_LOG(CX::Log::kError, kTag, "##### !!!!!!!!!! PANIC! PANIC! PANIC! PANIC! PANIC! !!!!!!!!!! #####");
        continue;
      }
      AppendLevel(tree, readers[j]->GetObject());
    }
  }
  const uint32_t status = store->EvaluateProcess(start, object, &tree, first, second);
  for (size_t i = count; i-- > 0;) static_cast<IReader*>(locks[i])->Release();
  if (props != nullptr) props->Release();
  return status;
}

// --- The policy over every process ---

uint32_t Manager::ForEachProcessLocked(bool first, bool second, bool policyStoreLocked) {
  Policy::IAllRules* store = policyStore_.load(std::memory_order_acquire);
  if (store == nullptr) return 18;
  WalkList entries;
  ProcessList ancestors;
  if (!CollectAll(entries, [](IObject*) { return true; }, &ancestors)) return 22;
  SortByLockOrder(entries);
  for (WalkEntry& entry : entries) entry.writer = entry.record->LockExclusive();

  for (WalkEntry& entry : entries) {
    if (!entry.writer->IsActive()) continue;
    Props::IProps* props = Z::QueryInterface<Props::IProps>(entry.writer->GetObject());
    if (props == nullptr) continue;
    Props::Tree tree;
    (void)tree.Append(props);
    for (size_t i = 0; i < entry.ancestorCount; ++i) {
      // Every ancestor is an entry of its own, locked above.
      AppendLevel(tree, ancestors[entry.firstAncestor + i]->GetObject());
    }
    IObject* object = entry.writer->GetObject();
    if (policyStoreLocked) {
      (void)store->EvaluateProcessUnlocked(true, object, &tree, first, second);
    } else {
      (void)store->EvaluateProcess(true, object, &tree, first, second);
    }
    props->Release();
  }
  GiveBack(entries);
  return 0;
}

// --- One owner's custom data out of every process ---

uint32_t Manager::RemoveCustomDataOfOwner(const char* owner) {
  WalkList entries;
  const auto offersCustomData = [](IObject* object) {
    ICustomData* data = Z::QueryInterface<ICustomData>(object);
    if (data == nullptr) return false;
    data->Release();
    return true;
  };
  if (!CollectAll(entries, offersCustomData, nullptr)) return 0;
  SortByLockOrder(entries);
  for (WalkEntry& entry : entries) entry.writer = entry.record->LockExclusive();
  for (WalkEntry& entry : entries) {
    if (ICustomData* data = Z::QueryInterface<ICustomData>(entry.writer->GetObject())) {
      (void)data->RemoveOwner(owner, true);
      data->Release();
    }
  }
  GiveBack(entries);
  return 0;
}

// --- Ancestor trees for other components ---

// The chain is collected along the nodes' parent links under the manager lock and locked in the
// record lock order, so that a tree never waits on a walk that waits on it; the levels follow
// child first. The chain ends early at a record without an object, props or "parent_puid";
// records past the end are given back at once.
template <typename Locate>
uint32_t Manager::BuildTree(Locate locate, Props::IProps* first, Props::Tree** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  Props::Tree* tree = NewTree();
  if (tree == nullptr) return 22;
  if (first != nullptr) (void)tree->Append(first);

  // The chain child first, and the same records in lock order.
  CallArray<Process*> chain, order;
  size_t count = 0;
  {
    SRWSharedGuard guard(lock_);
    Node* node = locate();
    if (node == nullptr && first == nullptr) {
      FreeTree(tree);
      return 3;
    }
    const size_t depth = node != nullptr ? node->depth : 0;
    if (!chain.Resize(depth) || !order.Resize(depth) || !tree->Reserve(depth)) {
      FreeTree(tree);
      return 22;
    }
    for (; node != nullptr && node->record != nullptr && count < depth; node = node->parent) {
      chain[count] = order[count] = node->record;
      node->record->AddReference();
      ++count;
    }
  }
  std::sort(&order[0], &order[0] + count, LocksBefore);
  for (size_t i = 0; i < count; ++i) (void)order[i]->LockShared();

  bool ended = false;
  for (size_t i = 0; i < count; ++i) {
    IReader* reader = chain[i];
    Props::IProps* props = ended ? nullptr : Z::QueryInterface<Props::IProps>(reader->GetObject());
    if (props == nullptr) {
      ended = true;
      reader->Release();
      continue;
    }
    (void)tree->Append(props);
    (void)tree->Hold(reader);
    if (!props->IsType(Props::kTypeString, "parent_puid")) ended = true;
    props->Release();
  }
  *out = tree;
  return 0;
}

uint32_t Manager::GetTreeByPid(uint32_t pid, Props::Tree** tree) {
  return BuildTree([&] { return ByPid(pid); }, nullptr, tree);
}

uint32_t Manager::GetTreeByPuid(const char* puid, Props::Tree** tree) {
  return BuildTree([&] { return ByPuid(puid); }, nullptr, tree);
}

// The first ancestor is whoever holds the parent pid now; no start time is compared.
uint32_t Manager::GetTreeForObject(Props::IProps* props, Props::Tree** tree) {
  if (props == nullptr) {
    if (tree != nullptr) *tree = nullptr;
    return 16;
  }
  const bool hasParent = props->IsType(Props::kTypeUInt32, "parent_pid");
  const uint32_t parentPid = props->GetUInt32("parent_pid", nullptr, 0);
  return BuildTree([&]() -> Node* { return hasParent ? ByPid(parentPid) : nullptr; }, props, tree);
}

uint32_t Manager::ReleaseTree(Props::Tree* tree) {
  if (tree == nullptr) return 0;
  for (IReader* record : tree->Held()) record->Release();
  FreeTree(tree);
  return 0;
}

}  // namespace Z::Process
