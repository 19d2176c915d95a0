#include "process/Manager.h"

#include <new>
#include <string_view>

#include "cx/Logger.h"
#include "cx/Wpp.h"
#include "diagnostics/IDebugManager.h"
#include "paths/IVolumeDesignators.h"
#include "policy/IAllRules.h"
#include "process/PropsText.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "sdk/ZMem.h"
#include "values/IProps.h"

namespace Z::Process {
namespace {

const SDK::ClassRegistration kRegistration{Manager::kClassId, &Manager::Create};

constexpr uint32_t kTypeUInt32 = 7;
constexpr uint32_t kTypeString = 14;

const auto Text = PropsText;

Manager::Node* NewNode() {
  void* storage = ZMem::Allocate(ZMem::kProcess, sizeof(Manager::Node));
  return storage != nullptr ? new (storage) Manager::Node() : nullptr;
}

void FreeNode(Manager::Node* node) {
  node->~Node();
  ZMem::Free(ZMem::kProcess, node);
}

}  // namespace

Manager::Manager() {
  Platform::InitializeSRWLock(&lock_);
  CX_LOG(CX::Log::kDebug, kClassId, "Manager::Manager");
}

// The tree goes with Stop; a manager destroyed while started still frees what it holds.
Manager::~Manager() {
  (void)Stop();
  CX_LOG(CX::Log::kDebug, kClassId, "Manager::~Manager");
}

uint32_t Manager::SetU32Setting(uint32_t mode) {
  ruleDumpMode_.store(mode, std::memory_order_relaxed);
  return 0;
}

// --- Adding ---

uint32_t Manager::AddProcess(IObject* process, bool, int64_t startTime) {
  Z_WPP_SCOPE("Z::Process::Manager::AddProcess");
  Props::IProps* props = Z::QueryInterface<Props::IProps>(process);
  if (props == nullptr) return 16;
  const char* path = Text(props, "file.path");
  const char* puid = Text(props, "puid");
  const uint32_t pid = props->GetUInt32("pid", nullptr, 0);
  const uint32_t parentPid = props->GetUInt32("parent_pid", nullptr, 0);
  Z_WPP_TRACE(Wpp::kAreaComponents, Wpp::kLevelVerbose, path, puid, pid);

  uint32_t status = 22;
  if (Process* record = Process::Create(process, pid, puid, path, startTime, recorder_)) {
    Leftovers leftovers;
    {
      SRWExclusiveGuard guard(lock_);
      status = Insert(record, props, parentPid, leftovers);
    }
    if (status != 0) record->ReleaseReference();
    AfterChange(leftovers);
  }
  props->Release();
  return status;
}

// Manager lock held exclusive. The maps take the node before it is linked, so that running out
// of memory leaves the tree as it was (but for an earlier holder of the pid, which stays
// removed).
uint32_t Manager::Insert(Process* record, Props::IProps* props, uint32_t parentPid, Leftovers& leftovers) {
  if (root_ == nullptr) return 22;
  const std::string_view puid(record->GetPuid());
  auto place = byPuid_.lower_bound(puid);
  if (place != byPuid_.end() && place->first == puid) return 33;
  if (Node* earlier = ByPid(record->GetPid())) {
    Remove(earlier, leftovers);
    if (leftovers.pruned != nullptr) place = byPuid_.lower_bound(puid);
  }

  Node* node = NewNode();
  if (node == nullptr) return 22;
  Node* parent = ByPid(parentPid);
  if (parent == nullptr || parent->startTime > record->GetStartTime()) parent = root_;
  try {
    node->parentPuid = parent->Puid();
    node->puidEntry = byPuid_.emplace_hint(place, puid, node);
  } catch (const std::bad_alloc&) {
    FreeNode(node);
    return 22;
  }
  try {
    byPid_[record->GetPid()] = node;
  } catch (const std::bad_alloc&) {
    byPuid_.erase(node->puidEntry);
    FreeNode(node);
    return 22;
  }
  node->record = record;
  node->active = true;
  node->startTime = record->GetStartTime();
  node->pid = record->GetPid();
  node->parentPid = parentPid;
  (void)props->SetString("parent_puid", node->parentPuid.c_str());

  node->parent = parent;
  node->depth = parent->depth + 1;
  node->prevSibling = parent->lastChild;
  if (parent->lastChild != nullptr) {
    parent->lastChild->nextSibling = node;
  } else {
    parent->firstChild = node;
  }
  parent->lastChild = node;
  for (Node* above = parent; above != nullptr; above = above->parent) ++above->liveDescendants;
  return 0;
}

// --- Removing ---

uint32_t Manager::RemoveProcess(const char* puid) {
  Z_WPP_TRACE(Wpp::kAreaComponents, Wpp::kLevelVerbose, puid);
  if (puid == nullptr) return 3;
  Leftovers leftovers;
  {
    SRWExclusiveGuard guard(lock_);
    Node* node = ByPuid(puid);
    // An ended process is kept only for its descendants; ending it again would count it twice.
    if (node == nullptr || !node->active) return 3;
    Remove(node, leftovers);
  }
  AfterChange(leftovers);
  return 0;
}

// Manager lock held exclusive; the node is active. The pid entry goes only when it is still
// the node's own.
void Manager::Remove(Node* node, Leftovers& leftovers) {
  Z_WPP_TRACE(Wpp::kAreaComponents, Wpp::kLevelVerbose, node->pid, node->Path(), node->Puid());
  const auto entry = byPid_.find(node->pid);
  if (entry != byPid_.end() && entry->second == node) byPid_.erase(entry);
  node->active = false;
  node->record->MarkEnded();
  for (Node* above = node->parent; above != nullptr; above = above->parent) {
    --above->liveDescendants;
    ++above->endedDescendants;
  }
  if (node->liveDescendants > 0) {
    leftovers.keptEnded = true;
    try {
      leftovers.keptPuid = node->Puid();
    } catch (const std::bad_alloc&) {
      leftovers.keptEnded = false;  // its "active" property stays as it was
    }
    return;
  }
  Node* top = node;
  while (top->parent != root_ && !top->parent->active && top->parent->liveDescendants == 0) top = top->parent;
  Node* pruned = Prune(top);
  // A displaced pid and its own removal can each prune; the later subtree joins the earlier.
  if (leftovers.pruned == nullptr) {
    leftovers.pruned = pruned;
  } else {
    Node* last = leftovers.pruned;
    while (last->pruned != nullptr) last = last->pruned;
    last->pruned = pruned;
  }
}

// Manager lock held exclusive. Unlinks the subtree of `top` and takes its nodes out of the
// maps, chaining them breadth first through their `pruned` links; the records are released
// and the nodes freed after the lock, by FreeDetached. Returns the chain's head.
Manager::Node* Manager::Prune(Node* top) {
  Node* parent = top->parent;
  if (top->prevSibling != nullptr) {
    top->prevSibling->nextSibling = top->nextSibling;
  } else {
    parent->firstChild = top->nextSibling;
  }
  if (top->nextSibling != nullptr) {
    top->nextSibling->prevSibling = top->prevSibling;
  } else {
    parent->lastChild = top->prevSibling;
  }
  top->pruned = nullptr;
  uint64_t ended = 0, live = 0;
  Node* tail = top;
  for (Node* node = top; node != nullptr; node = node->pruned) {
    for (Node* child = node->firstChild; child != nullptr; child = child->nextSibling) {
      child->pruned = nullptr;
      tail->pruned = child;
      tail = child;
    }
    byPuid_.erase(node->puidEntry);
    // Only the manager's Stop prunes active processes.
    if (node->active) {
      const auto entry = byPid_.find(node->pid);
      if (entry != byPid_.end() && entry->second == node) byPid_.erase(entry);
      node->active = false;
      node->record->MarkEnded();
      ++live;
    } else {
      ++ended;
    }
  }
  for (Node* above = parent; above != nullptr; above = above->parent) {
    above->endedDescendants -= ended;
    above->liveDescendants -= live;
  }
  return top;
}

// Runs without the manager lock: records released here may end their objects, and whatever
// those objects run may use the table.
void Manager::AfterChange(Leftovers& leftovers) {
  FreeDetached(leftovers.pruned);
  leftovers.pruned = nullptr;
  if (leftovers.keptEnded) MarkInactive(leftovers.keptPuid.c_str());
}

void Manager::FreeDetached(Node* pruned) {
  while (pruned != nullptr) {
    Node* next = pruned->pruned;
    pruned->record->ReleaseReference();
    FreeNode(pruned);
    pruned = next;
  }
}

// The props of an ended process that stays in the tree say so; a failure goes unreported.
void Manager::MarkInactive(const char* puid) {
  IWriter* writer = GetWriter(puid, Relation::kSelf);
  if (writer == nullptr) return;
  if (Props::IProps* props = Z::QueryInterface<Props::IProps>(writer->GetObject())) {
    (void)props->SetBool("active", false);
    props->Release();
  }
  writer->Release();
}

// --- Loaded images ---

uint32_t Manager::ResolveParentPuid(IObject* object) {
  Props::IProps* props = Z::QueryInterface<Props::IProps>(object);
  if (props == nullptr) return 16;
  uint32_t status = 16;
  if (props->IsType(kTypeUInt32, "parent_pid") && props->IsType(kTypeString, "file.path")) {
    SRWSharedGuard guard(lock_);
    if (Node* parent = ByPid(props->GetUInt32("parent_pid", nullptr, 0))) {
      (void)props->SetString("parent_puid", parent->record->GetPuid());
      status = 0;
    } else {
      status = 3;
    }
  }
  props->Release();
  return status;
}

// --- Phases ---

uint32_t Manager::Start() {
  {
    SRWExclusiveGuard guard(lock_);
    if (root_ == nullptr) root_ = NewNode();
    if (root_ == nullptr) return 22;
  }
  ReleaseServices();
  if (recorder_ == nullptr) recorder_ = GetInterface<Debug::IManager>(GetOwner());
  return 0;
}

// Every other plug-in has started by now, so the services exist when they are in the list.
uint32_t Manager::PostStart() {
  ReleaseServices();
  IObjectManager* owner = GetOwner();
  if (owner == nullptr) return 0;
  if (IObject* store = owner->GetObject("Z.Policy.AllRules")) {
    policyStore_.store(Z::QueryInterface<Policy::IAllRules>(store), std::memory_order_release);
    store->Release();
  }
  designators_.store(GetInterface<Paths::IVolumeDesignators>(owner), std::memory_order_release);
  return 0;
}

void Manager::ReleaseServices() {
  if (Paths::IVolumeDesignators* designators = designators_.exchange(nullptr)) designators->Release();
  if (Policy::IAllRules* store = policyStore_.exchange(nullptr)) store->Release();
}

// Every node below the root leaves; the records are released once the lock is free.
uint32_t Manager::Stop() {
  Node* pruned = nullptr;
  {
    SRWExclusiveGuard guard(lock_);
    if (root_ != nullptr) {
      Node* last = nullptr;
      for (Node* top = root_->firstChild; top != nullptr;) {
        Node* next = top->nextSibling;
        Node* chain = Prune(top);
        if (last == nullptr) {
          pruned = chain;
        } else {
          last->pruned = chain;
        }
        for (last = chain; last->pruned != nullptr;) last = last->pruned;
        top = next;
      }
      FreeNode(root_);
      root_ = nullptr;
    }
    byPid_.clear();
    byPuid_.clear();
  }
  FreeDetached(pruned);
  ReleaseServices();
  if (recorder_ != nullptr) recorder_->Release();
  recorder_ = nullptr;
  return 0;
}

uint32_t Manager::Abort(uint32_t, const char*, uint32_t) { return Stop(); }

// --- Look-ups ---

Manager::Node* Manager::ByPid(uint32_t pid) const {
  const auto found = byPid_.find(pid);
  return found != byPid_.end() ? found->second : nullptr;
}

Manager::Node* Manager::ByPuid(const char* puid) const {
  if (puid == nullptr) return nullptr;
  const auto found = byPuid_.find(std::string_view(puid));
  return found != byPuid_.end() ? found->second : nullptr;
}

Manager::Node* Manager::Related(Node* node, Relation relation) {
  if (node == nullptr) return nullptr;
  switch (relation) {
    case Relation::kSelf: return node;
    case Relation::kParent: return node->parent;
    case Relation::kFirstChild: return node->firstChild;
    case Relation::kLastChild: return node->lastChild;
    case Relation::kPrevSibling: return node->prevSibling;
    case Relation::kNextSibling: return node->nextSibling;
  }
  return nullptr;
}

// The reference is taken under the manager lock, so the record survives its removal from the
// table while the caller waits for the record lock.
template <typename Locate>
Process* Manager::TakeRecord(Locate locate) {
  SRWSharedGuard guard(lock_);
  Node* node = locate();
  if (node == nullptr || node->record == nullptr) return nullptr;
  node->record->AddReference();
  return node->record;
}

IReader* Manager::GetReader(uint32_t pid, Relation relation) {
  Process* record = TakeRecord([&] { return Related(ByPid(pid), relation); });
  return record != nullptr ? record->LockShared() : nullptr;
}

IWriter* Manager::GetWriter(uint32_t pid, Relation relation) {
  Process* record = TakeRecord([&] { return Related(ByPid(pid), relation); });
  return record != nullptr ? record->LockExclusive() : nullptr;
}

IReader* Manager::GetReader(const char* puid, Relation relation) {
  Process* record = TakeRecord([&] { return Related(ByPuid(puid), relation); });
  return record != nullptr ? record->LockShared() : nullptr;
}

IWriter* Manager::GetWriter(const char* puid, Relation relation) {
  Process* record = TakeRecord([&] { return Related(ByPuid(puid), relation); });
  return record != nullptr ? record->LockExclusive() : nullptr;
}

IReader* Manager::GetTopLevelReader(bool last) {
  Process* record = TakeRecord([&] { return root_ == nullptr ? nullptr : last ? root_->lastChild : root_->firstChild; });
  return record != nullptr ? record->LockShared() : nullptr;
}

IWriter* Manager::GetTopLevelWriter(bool last) {
  Process* record = TakeRecord([&] { return root_ == nullptr ? nullptr : last ? root_->lastChild : root_->firstChild; });
  return record != nullptr ? record->LockExclusive() : nullptr;
}

}  // namespace Z::Process
