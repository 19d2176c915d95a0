// The trust-level manager's operations on processes: choosing, setting, stepping, translating,
// applying and dumping levels.
#include <cstdio>
#include <new>
#include <string_view>
#include <unordered_map>

#include "cx/Logger.h"
#include "process/IManager.h"
#include "process/IReader.h"
#include "process/IRules.h"
#include "process/ISnapshot.h"
#include "process/IWriter.h"
#include "process/ILayerRules.h"
#include "process/ITrustLevelInitializer.h"
#include "process/ITrustLevelTranslator.h"
#include "process/Tree.h"
#include "process/TrustLevelManager.h"
#include "sdk/QueryInterface.h"
#include "values/IProps.h"

namespace Z::TrustLevels {
namespace {

constexpr const char* kTag = Manager::kClassId;
constexpr const char* kLevelName = "trust_level";
// SetLevel clears this flag and ApplyTrustLevel sets it once the level's rules are in force, so it
// tells whether the stored level has been applied.
constexpr const char* kAppliedName = ".applied";

uint32_t PidOf(Props::IProps* props) { return props->GetUInt32("pid", nullptr, 0); }

// Gives an empty text instead of null, because Dump appends the result straight to a string.
const char* PathOf(Props::IProps* props) {
  const Props::View* path = props->GetString("file.path", nullptr, nullptr);
  return path != nullptr ? path->Chars() : "";
}

// The props of a process object with one reference, or null.
Props::IProps* PropsOf(IObject* process) { return Z::QueryInterface<Props::IProps>(process); }

// Runs `use` with the object's props, held for the call; 16, logged with `missing`, without them.
template <typename Use>
uint32_t WithProps(IObject* process, const char* missing, Use use) {
  // The reference lasts exactly as long as the call to use, so use must not keep the pointer.
  // Whatever use returns becomes the result.
  Props::IProps* props = PropsOf(process);
  if (props == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "{1}", missing);
    return 16;
  }
  const uint32_t status = use(props);
  props->Release();
  return status;
}

constexpr const char* kNoProps = "Failed to get props";

// Releases a snapshot however the walk ends.
class HeldSnapshot {
 public:
  // Takes over the reference that the snapshot came with and adds none. Null is allowed; test the
  // holder before using the arrow.
  explicit HeldSnapshot(Process::ISnapshot* snapshot) : snapshot_(snapshot) {}
  ~HeldSnapshot() {
    if (snapshot_ != nullptr) snapshot_->Release();
  }
  // Copying is ruled out because two holders would release the same reference twice.
  HeldSnapshot(const HeldSnapshot&) = delete;
  HeldSnapshot& operator=(const HeldSnapshot&) = delete;
  Process::ISnapshot* operator->() const { return snapshot_; }
  explicit operator bool() const { return snapshot_ != nullptr; }

 private:
  Process::ISnapshot* snapshot_;
};

// The whole tree, parents before children; null logged.
Process::ISnapshot* WholeTree(Process::IManager* processes) {
  Process::ISnapshot* snapshot = processes->SnapshotByPid(0, 0);
  // Only logged here; the callers turn the null into status 23.
  if (snapshot == nullptr) CX_LOG(CX::Log::kError, kTag, "Failed to get snapshot");
  return snapshot;
}

// Runs `use` on the props of each active process of the snapshot, the record locked by puid
// with the lock kind the lookup gives (a reader or a writer).
template <typename Lookup, typename Use>
void ForEachActive(Process::ISnapshot* snapshot, Lookup lookup, Use use) {
  const uint64_t count = snapshot->Count();
  for (uint64_t i = 0; i < count; ++i) {
    const Process::SnapshotEntry* entry = snapshot->Get(i);
    if (entry == nullptr || !entry->active) continue;
    // The type is deduced so that the same walk serves readers and writers. A process listed in
    // the snapshot may have no record by now, and is then passed over.
    auto* record = lookup(entry->puid);
    if (record == nullptr) continue;
    // The object is protected only until the record is released on the next line, so use must not
    // keep it. It must not throw either, or that release would be skipped and the record would
    // stay locked.
    if (IObject* object = record->GetObject()) use(object);
    record->Release();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Setting and choosing

uint32_t Manager::SetLevel(Props::IProps* props, uint32_t id, bool check) {
  // Callers that take the id from the configured levels pass false for check; only SetTrustLevel,
  // whose id comes from outside, needs the lookup.
  if (check && FindLevel(id) == nullptr) {
    CX_LOG(CX::Log::kError, kTag, "Unknown trust level '{1}'", id);
    return 3;
  }
  (void)props->SetUInt32(kLevelName, id);
  // After the level is written the applied flag is cleared, even if the level is the same as
  // before, because the rules have to be applied again for it. The results of both writes are
  // dropped, so past the check the method returns 0.
  CX_LOG(CX::Log::kInformation, kTag, "{1} : {2} trust level set to {3}", PidOf(props), PathOf(props), id);
  (void)props->SetBool(kAppliedName, false);
  CX_LOG(CX::Log::kVerbose, kTag, "{1} : {2} trust level applied set to {3}", PidOf(props), PathOf(props),
         "false");
  return 0;
}

// The default level's own initializer is never asked.
uint32_t Manager::ChooseLevel(Props::ITree* tree) {
  // The order of levels_ decides: the first level whose initializer succeeds and matches wins,
  // even if later ones would match too. An initializer that fails counts as no match. The pointer
  // is used unchecked, so each level other than the default must have one.
  for (const Level& level : levels_) {
    if (level.id == defaultLevel_) continue;
    bool match = false;
    if (level.initializer->Evaluate(GetOwner(), tree, &match) == 0 && match) return level.id;
  }
  return defaultLevel_;
}

uint32_t Manager::InitTrustLevel(Props::IProps* props) {
  // This overload takes no record lock itself; it works on the props the caller already holds.
  if (props == nullptr) return 16;
  if (levels_.empty()) {
    CX_LOG(CX::Log::kError, kTag, "No trust levels configured");
    return 18;
  }
  uint32_t status = 0;
  const uint32_t current = props->GetUInt32(kLevelName, &status, 0);
  // A level that is already set and still configured is kept, which makes repeated calls harmless.
  // A stored id that is not among the levels is chosen anew.
  if (status == 0 && FindLevel(current) != nullptr) return 0;
  uint32_t chosen = defaultLevel_;
  Process::IManager* processes = processManager_.load();
  Props::Tree* tree = nullptr;
  // Without a process manager or a tree the default level is used, so the props get a level in any
  // case.
  if (processes != nullptr && processes->GetTreeForObject(props, &tree) == 0 && tree != nullptr) {
    chosen = ChooseLevel(tree);
    processes->ReleaseTree(tree);
  }
  return SetLevel(props, chosen, false);
}

// Decided under the shared lock, written under an exclusive one taken afterwards: a level set
// by another thread in between is overwritten.
uint32_t Manager::InitTrustLevel(uint32_t pid) {
  Process::IManager* processes = processManager_.load();
  // Unlike the overload for props, this one cannot work without the process manager, because it
  // has to look up the record by pid.
  if (processes == nullptr) return 18;
  if (levels_.empty()) {
    CX_LOG(CX::Log::kError, kTag, "No trust levels configured");
    return 18;
  }
  Process::IReader* reader = processes->GetReaderByPid(pid);
  if (reader == nullptr) return 16;
  Props::IProps* props = PropsOf(reader->GetObject());
  if (props == nullptr) {
    reader->Release();
    return 16;
  }
  uint32_t status = 0;
  const uint32_t current = props->GetUInt32(kLevelName, &status, 0);
  // The shared lock is given up before the tree and the writer are requested. Asking for the
  // exclusive lock on the same record while still holding the shared one would leave this thread
  // waiting for itself.
  props->Release();
  reader->Release();
  if (status == 0 && FindLevel(current) != nullptr) return 0;

  uint32_t chosen = defaultLevel_;
  Props::Tree* tree = nullptr;
  if (processes->GetTreeByPid(pid, &tree) == 0 && tree != nullptr) {
    chosen = ChooseLevel(tree);
    // The tree is released before the writer is requested for the same reason.
    processes->ReleaseTree(tree);
  }

  // No lock was held in between, so the record may be gone by now; that gives 16, as in the first
  // lookup.
  Process::IWriter* writer = processes->GetWriterByPid(pid);
  if (writer == nullptr) return 16;
  props = PropsOf(writer->GetObject());
  if (props == nullptr) {
    writer->Release();
    return 16;
  }
  status = SetLevel(props, chosen, false);
  // The props go first and the writer last, so that the record stays locked until nothing here
  // uses its object.
  props->Release();
  writer->Release();
  return status;
}

uint32_t Manager::InitAllTrustLevels() {
  Process::IManager* processes = processManager_.load();
  if (processes == nullptr) return 18;
  HeldSnapshot snapshot(WholeTree(processes));
  if (!snapshot) return 23;
  const uint64_t count = snapshot->Count();
  for (uint64_t i = 0; i < count; ++i) {
    const Process::SnapshotEntry* entry = snapshot->Get(i);
    // Goes by pid and holds no record during the walk, because InitTrustLevel takes its own locks.
    // One process that fails does not stop the others.
    if (entry != nullptr && entry->active) (void)InitTrustLevel(entry->pid);
  }
  return 0;
}

uint32_t Manager::SetTrustLevel(uint32_t id, Props::IProps* props) {
  if (props == nullptr) return 16;
  if (levels_.empty()) {
    CX_LOG(CX::Log::kError, kTag, "No trust levels configured");
    return 18;
  }
  // The id comes from the caller, so it is checked: one that is not configured gives 3 and leaves
  // the props unchanged.
  return SetLevel(props, id, true);
}

uint32_t Manager::SetTrustLevel(uint32_t id, IObject* process) {
  return WithProps(process, kNoProps, [&](Props::IProps* props) { return SetTrustLevel(id, props); });
}

// ---------------------------------------------------------------------------------------------
// Stepping

uint32_t Manager::Step(Props::IProps* props, bool down) {
  // Moves by position in levels_, where index 0 is the lowest level, and not by the size of the
  // ids. With the ids 10, 50, 20 in that order, a process at 50 is lowered to 10 and raised to 20.
  if (props == nullptr) return 16;
  if (levels_.empty()) {
    CX_LOG(CX::Log::kError, kTag, "No trust levels configured");
    return 18;
  }
  uint32_t status = 0;
  const uint32_t current = props->GetUInt32(kLevelName, &status, 0);
  // A process without a level cannot be stepped; the read status is handed back, and only raising
  // logs it.
  if (status != 0) {
    if (!down) CX_LOG(CX::Log::kError, kTag, "Failed to get trust level");
    return status;
  }
  // LevelIndex answers the size of the list for an unknown id, so this test must come before the
  // index is used.
  const size_t index = LevelIndex(current);
  if (index == levels_.size()) {
    CX_LOG(CX::Log::kError, kTag, "Unknown trust level '{1}'", current);
    return 3;
  }
  // At either end the level stays as it is and 23 is returned. This also keeps index - 1 from
  // wrapping around at 0 and index + 1 from running past the list.
  if (down && index == 0) {
    CX_LOG(CX::Log::kError, kTag, "Already at the lowest trust level");
    return 23;
  }
  if (!down && index + 1 == levels_.size()) {
    CX_LOG(CX::Log::kError, kTag, "Already at the highest trust level");
    return 23;
  }
  return SetLevel(props, levels_[down ? index - 1 : index + 1].id, false);
}

uint32_t Manager::LowerTrustLevel(Props::IProps* props) { return Step(props, true); }
uint32_t Manager::RaiseTrustLevel(Props::IProps* props) { return Step(props, false); }

uint32_t Manager::LowerTrustLevel(IObject* process) {
  return WithProps(process, kNoProps, [&](Props::IProps* props) { return Step(props, true); });
}

uint32_t Manager::RaiseTrustLevel(IObject* process) {
  return WithProps(process, kNoProps, [&](Props::IProps* props) { return Step(props, false); });
}

// ---------------------------------------------------------------------------------------------
// Translating

uint32_t Manager::Translate(Props::IProps* parent, Props::IProps* child) {
  // All translators run on the same pair in list order. A failing one does not stop those after
  // it, and the result is 0 regardless.
  for (ITranslator* translator : translators_) (void)translator->Translate(parent, child);
  return 0;
}

uint32_t Manager::Translate(IObject* parent, IObject* child) {
  // The calls are nested so that both sets of props are held while the translators run; the
  // child's are released first, then the parent's.
  return WithProps(parent, "Failed to get parent props", [&](Props::IProps* parentProps) {
    return WithProps(child, kNoProps, [&](Props::IProps* childProps) { return Translate(parentProps, childProps); });
  });
}

// The parent (shared) before the child (exclusive): records are locked in ascending start time
// everywhere, and a parent is never younger than its child, so this walk and the trees and
// ordered walks never wait on each other.
uint32_t Manager::TranslateAllTrustLevels() {
  Process::IManager* processes = processManager_.load();
  if (processes == nullptr) return 18;
  HeldSnapshot snapshot(WholeTree(processes));
  if (!snapshot) return 23;
  const uint64_t count = snapshot->Count();
  // The keys are views into the snapshot's own texts and the values point to its entries. The
  // snapshot is declared earlier and so destroyed later, which keeps both valid for the life of
  // the map.
  std::unordered_map<std::string_view, const Process::SnapshotEntry*> byPuid;
  try {
    for (uint64_t i = 0; i < count; ++i) {
      const Process::SnapshotEntry* entry = snapshot->Get(i);
      // Inactive entries are put in too, so a child can still find a parent that is no longer
      // active. If a puid appears twice, emplace keeps the first entry.
      if (entry != nullptr && entry->puid != nullptr) byPuid.emplace(entry->puid, entry);
    }
  } catch (const std::bad_alloc&) {
    // Nothing has been translated at this point, so running out of memory leaves the processes
    // unchanged.
    return 22;
  }
  // Parents come before children in the snapshot, so changes pass down in one walk: for a chain A,
  // B, C, the pair A and B is handled before B is read as the parent of C.
  for (uint64_t i = 0; i < count; ++i) {
    const Process::SnapshotEntry* entry = snapshot->Get(i);
    if (entry == nullptr || !entry->active || entry->parentPuid == nullptr || entry->puid == nullptr) continue;
    const auto parent = byPuid.find(entry->parentPuid);
    // A process whose parent is not in the snapshot keeps its level as it is.
    if (parent == byPuid.end()) continue;
    Process::IReader* parentRecord = processes->GetReaderByPuid(parent->second->puid);
    if (parentRecord == nullptr) continue;
    Process::IWriter* child = processes->GetWriterByPuid(entry->puid);
    if (child != nullptr) {
      if (parentRecord->GetObject() != nullptr && child->GetObject() != nullptr) {
        (void)Translate(parentRecord->GetObject(), child->GetObject());
      }
    }
    // Both records stay locked until the translation is over, and the parent is released even if
    // no writer for the child was found.
    parentRecord->Release();
    if (child != nullptr) child->Release();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Applying, reloading, dumping

uint32_t Manager::ApplyTrustLevel(Props::IProps* props, Process::IRules* sdkLayer) {
  if (props == nullptr || sdkLayer == nullptr) return 16;
  if (levels_.empty()) {
    CX_LOG(CX::Log::kError, kTag, "No trust levels configured");
    return 18;
  }
  uint32_t status = 0;
  const uint32_t current = props->GetUInt32(kLevelName, &status, 0);
  if (status != 0) {
    CX_LOG(CX::Log::kError, kTag, "Failed to get trust level");
    return status;
  }
  const Level* level = FindLevel(current);
  if (level == nullptr) return 3;
  // The rules must be set before Apply can put them in force. If either call fails, its status is
  // returned and the flag is not touched, so a level set just before still reads as not applied.
  if ((status = sdkLayer->SetRules(level->rules)) != 0) return status;
  if ((status = sdkLayer->Apply(false)) != 0) return status;
  (void)props->SetBool(kAppliedName, true);
  return 0;
}

uint32_t Manager::ApplyTrustLevel(IObject* process) {
  return WithProps(process, kNoProps, [&](Props::IProps* props) {
    // The rules layer is a second interface of the same process object, with its own reference to
    // release beside the props.
    auto* layer = Z::QueryInterface<Process::ISDKRules>(process);
    if (layer == nullptr) {
      CX_LOG(CX::Log::kError, kTag, "Failed to get rules");
      // The type is spelled out because a lambda's return statements must all deduce the same
      // type; a plain 16 would be an int.
      return uint32_t{16};
    }
    const uint32_t status = ApplyTrustLevel(props, layer);
    layer->Release();
    return status;
  });
}

uint32_t Manager::ApplyAllTrustLevels() {
  Process::IManager* processes = processManager_.load();
  if (processes == nullptr) return 18;
  HeldSnapshot snapshot(WholeTree(processes));
  if (!snapshot) return 23;
  // Writers are needed because applying a level also writes the applied flag into the props. The
  // status of each process is dropped, so 0 means that the walk was made, not that all levels were
  // applied.
  ForEachActive(
      snapshot.operator->(), [processes](const char* puid) { return processes->GetWriterByPuid(puid); },
      [this](IObject* object) { (void)ApplyTrustLevel(object); });
  return 0;
}

uint32_t Manager::ReloadAndSaveAllProps() {
  Process::IManager* processes = processManager_.load();
  if (processes == nullptr) return 18;
  HeldSnapshot snapshot(WholeTree(processes));
  if (!snapshot) return 23;
  ForEachActive(
      snapshot.operator->(), [processes](const char* puid) { return processes->GetWriterByPuid(puid); },
      [processes](IObject* object) {
        // Saved only after a successful load, so props that could not be read are not written
        // back. The writer keeps the record locked across both steps.
        if (processes->LoadProps(object, nullptr) == 0) (void)processes->SaveProps(object);
      });
  return 0;
}

uint32_t Manager::Dump(uint32_t level) {
  Process::IManager* processes = processManager_.load();
  if (processes == nullptr) return 18;
  HeldSnapshot snapshot(WholeTree(processes));
  if (!snapshot) return 23;
  String text;
  try {
    text = "TRUST LEVELS = ";
  } catch (const std::bad_alloc&) {
    return 22;
  }
  // The walk cannot be stopped from inside the callback, so a failure is noted here and checked
  // afterwards.
  bool complete = true;
  ForEachActive(
      snapshot.operator->(), [processes](const char* puid) { return processes->GetReaderByPuid(puid); },
      [&text, &complete](IObject* object) {
        Props::IProps* props = PropsOf(object);
        if (props == nullptr) return;
        uint32_t levelStatus = 0;
        uint32_t appliedStatus = 0;
        const uint32_t id = props->GetUInt32(kLevelName, &levelStatus, 0);
        const bool applied = props->GetBool(kAppliedName, &appliedStatus, false);
        // The largest uint32_t, 4294967295, needs ten digits and the end mark, so 32 characters
        // are enough.
        char numbers[32];
        // The exception is caught here, because passing it on would skip the release of the props
        // and of the record that ForEachActive holds.
        try {
          std::snprintf(numbers, sizeof numbers, "%u", PidOf(props));
          text.append("\n").append(numbers).append(" : ").append(PathOf(props)).append(" => ");
          std::snprintf(numbers, sizeof numbers, "%u", levelStatus == 0 ? id : 0u);
          text.append(numbers);
          // The ending is added only if both values could be read. Pid 42 with level 20 that is
          // not yet applied gives "42 : path => 20, not applied"; a process without a level shows
          // just 0.
          if (levelStatus == 0 && appliedStatus == 0) text.append(applied ? ", applied" : ", not applied");
        } catch (const std::bad_alloc&) {
          complete = false;
        }
        props->Release();
      });
  // An incomplete text is not logged at all.
  if (!complete) return 22;
  // A level outside this range, both ends included, writes nothing, yet the call still returns 0.
  if (level >= CX::Log::kError && level <= CX::Log::kDebug) {
    CX_LOG(level, kTag, "{1}", text.c_str());
  }
  return 0;
}

}  // namespace Z::TrustLevels
