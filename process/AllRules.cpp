/*
 * Keeps five rule layers for one process or image, fills them by single calls or from a JSON
 * document, and walks them to hand the rules to their providers. An added rule goes to the layer
 * first and only then to the log and the provider, so a refused rule is not announced. The data
 * forms let the provider parse the rule data, then join the forms that take it ready-made. Apply
 * visits the layers in number order with one walk that carries the caller's request. Attach has to
 * come before calls that need a provider, since they look it up through manager_.
 */
#include "process/AllRules.h"

#include <limits>
#include <new>
#include <utility>

#include "cx/Formatter.h"
#include "cx/Logger.h"
#include "paths/IShortNames.h"
#include "policy/IRuleProvider.h"
#include "policy/NamedComponent.h"
#include "policy/RuleWalk.h"
#include "process/IManager.h"
#include "process/RulesDocument.h"
#include "sdk/CriticalSectionGuard.h"
#include "sdk/IObjectManager.h"
#include "sdk/ZMem.h"
#include "values/IProps.h"
#include "values/JSONFile.h"
#include "values/JSONValueWriter.h"
#include "values/PropAccess.h"
#include "values/Value.h"

namespace Z::Process {
namespace {

constexpr const char* kTag = "Z.Process.AllRules";
// The member names of the five layers in the rules dump, in layer order.
constexpr const char* kDumpNames[IAllRules::kLayerCount] = {"high", "persistent", "sdk", "integrator", "low"};
constexpr uint32_t kDumpRules = 2;

using Guard = CriticalSectionGuard;

}  // namespace

// A layer that cannot be made stays missing; every operation on it answers 3.
AllRules::AllRules() {
  Platform::InitializeCriticalSection(&lock_);
  // One block holds all five layers when memory allows. layerBlock_ also records how they were
  // built: null means that each layer has an allocation of its own, and the destructor chooses its
  // way of freeing by it.
  layerBlock_ = ZMem::Allocate(ZMem::kPolicy, sizeof(RulesLayer) * kLayerCount);
  auto* together = static_cast<RulesLayer*>(layerBlock_);
  for (uint32_t i = 0; i < kLayerCount; ++i) {
    layers_[i] = together != nullptr ? new (together + i) RulesLayer() : Policy::MakeOwned<RulesLayer>().release();
  }
}

// The facades have cleared their layers already; what the store still holds goes with it.
AllRules::~AllRules() {
  for (RulesLayer* layer : layers_) {
    if (layer == nullptr) continue;
    layer->Clear(false);
    if (layerBlock_ != nullptr) {
      // A layer built in place inside the block may only be destroyed, not freed, because the
      // block goes back as a whole after the loop. A separately made layer is left to
      // PolicyDelete.
      layer->~RulesLayer();
    } else {
      Policy::PolicyDelete{}(layer);
    }
  }
  if (layerBlock_ != nullptr) ZMem::Free(ZMem::kPolicy, layerBlock_);
  if (shortNames_ != nullptr) shortNames_->Release();
  Platform::DeleteCriticalSection(&lock_);
}

RulesLayer* AllRules::Layer(uint32_t layer) const { return layer < kLayerCount ? layers_[layer] : nullptr; }

// ---- Attachment and settings --------------------------------------------------------------------

uint32_t AllRules::Attach(IObjectManager* manager, IObject* owner) {
  Paths::IShortNames* shortNames = GetInterface<Paths::IShortNames>(manager);
  Guard guard(lock_);
  manager_ = manager;
  owner_ = owner;
  SetOwner(manager);
  // After the swap the local holds the service of an earlier Attach, whose reference is released
  // next; on a first call it is null. A manager without the service leaves shortNames_ null.
  std::swap(shortNames_, shortNames);
  if (shortNames != nullptr) shortNames->Release();
  return 0;
}

IObjectManager* AllRules::GetObjectManager() {
  Guard guard(lock_);
  return manager_;
}

IObject* AllRules::GetOwnerObject() {
  Guard guard(lock_);
  return owner_;
}

uint32_t AllRules::SetRulesDumpMode(uint32_t mode) {
  Guard guard(lock_);
  dumpMode_ = mode;
  return 0;
}

uint32_t AllRules::GetRulesDumpMode() {
  Guard guard(lock_);
  return dumpMode_;
}

void AllRules::LearnProcess() {
  // Either value being known ends the search: once a pid is found, a path missing at that time is
  // not asked for again. Without an owner a later call tries anew. Callers hold the lock, since
  // both fields are written here.
  if (pid_ != 0 || !path_.empty() || owner_ == nullptr) return;
  IInterface* part = owner_->QueryInterface(Props::IProps::kInterfaceId);
  if (part == nullptr) return;
  if (const auto* props = dynamic_cast<const Props::IProps*>(part)) {
    pid_ = props->GetUInt32("pid", nullptr, 0);
    const Props::View* path = props->GetString("file.path", nullptr, &Props::kEmptyView);
    if (path != nullptr && path->data != nullptr) {
      // The copy can run out of memory. The path serves log lines only, so the exception stops
      // here, leaving the path empty and the pid in place.
      try {
        path_.assign(path->Chars(), path->length);
      } catch (...) {
        path_.clear();
      }
    }
  }
  part->Release();
}

// ---- Providers and categories -------------------------------------------------------------------

uint32_t AllRules::AddProvider(uint32_t layer, const char* provider) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  return rules != nullptr ? rules->AppendProvider(provider) : 3;
}

uint32_t AllRules::RemoveProvider(uint32_t layer, const char* provider, bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  ProviderEntry* entry = rules != nullptr ? rules->FindProvider(provider) : nullptr;
  if (entry == nullptr) return 3;
  // Categories may survive the clearing when keep is set, and the provider's entry must then stay
  // to hold them; it is removed only once empty.
  entry->ClearCategories(keep);
  if (entry->categories.empty()) rules->RemoveProvider(entry);
  return 0;
}

uint32_t AllRules::ClearLayer(uint32_t layer, bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  return rules != nullptr ? rules->Clear(keep) : 3;
}

uint32_t AllRules::AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                               int64_t priority) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  if (rules == nullptr) return 3;
  if (category == nullptr) return 16;
  ProviderEntry* entry = rules->FindProvider(provider);
  if (entry == nullptr) {
    if (const uint32_t status = rules->AppendProvider(provider, &entry)) return status;
  }
  return entry->AddCategory(category, plugin, priority);
}

uint32_t AllRules::RemoveCategory(uint32_t layer, const char* provider, const char* category, bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  ProviderEntry* entry = rules != nullptr ? rules->FindProvider(provider) : nullptr;
  CategoryEntry* held = entry != nullptr ? entry->FindCategory(category) : nullptr;
  if (held == nullptr) return 3;
  // As in RemoveProvider, the entry goes only when the clearing left no rule in it; the answer is
  // 0 either way.
  held->rules.Clear(keep);
  if (held->rules.Empty()) entry->RemoveCategory(held);
  return 0;
}

uint32_t AllRules::ClearProvider(uint32_t layer, const char* provider, bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  ProviderEntry* entry = rules != nullptr ? rules->FindProvider(provider) : nullptr;
  // Unlike RemoveProvider, this leaves the provider's entry in the layer even when no category
  // remains.
  return entry != nullptr ? entry->ClearCategories(keep) : 3;
}

// ---- Rules --------------------------------------------------------------------------------------

void AllRules::Announce(uint32_t layer, const char* provider, const char* category, const char* rule, uint32_t mode,
                        IValue* data, IObject* ruleData, int64_t priority) {
  // A missing provider and a failing call are both ignored, since the layer has already accepted
  // the rule. The call runs under the store's lock, which the provider may take again on this
  // thread.
  Policy::NamedComponent<Policy::IRuleProvider> found(manager_, provider);
  if (found) (void)found->ApplyRuleToProps(owner_, layer, category, rule, mode, data, ruleData, priority);
}

// A rule of mode 0 is not kept, but it is logged and announced all the same.
uint32_t AllRules::AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                           const char* rule, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                           bool replace, bool shared, int64_t categoryPriority) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  if (rules == nullptr) return 3;
  if (const uint32_t status = rules->AddRule(provider, category, plugin, rule, mode, data, ruleData, priority,
                                             replace, shared, categoryPriority)) {
    return status;
  }
  LearnProcess();
  CX_LOG(CX::Log::kInformation, kTag, "Added rule {1} -> {2} -> {3} to process {4}:{5}", provider, category, rule,
         pid_, path_.c_str());
  Announce(layer, provider, category, rule, mode, data, ruleData, priority);
  return 0;
}

uint32_t AllRules::AddOrReplaceRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                                    const char* rule, uint32_t mode, IValue* data, IObject* ruleData,
                                    int64_t priority, bool addIfMissing, bool shared) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  if (rules == nullptr) return 3;
  if (const uint32_t status =
          rules->ReplaceRule(provider, category, plugin, rule, mode, data, ruleData, priority, addIfMissing, shared)) {
    return status;
  }
  LearnProcess();
  CX_LOG(CX::Log::kInformation, kTag, "Added/replaced rule {1} -> {2} -> {3} to process {4}:{5}", provider,
         category, rule, pid_, path_.c_str());
  Announce(layer, provider, category, rule, mode, data, ruleData, priority);
  return 0;
}

// The provider sees the category's priority as the layer holds it now (INT64_MAX when the
// category is not there yet).
uint32_t AllRules::ParseData(uint32_t layer, const char* provider, const char* category, const char* plugin,
                             const char* rule, uint32_t mode, IValue* data, int64_t priority, IObject** ruleData) {
  // Checked here because the provider is called with both names before the layer gets to see them.
  if (category == nullptr || rule == nullptr) return 16;
  Policy::NamedComponent<Policy::IRuleProvider> found(manager_, provider);
  if (!found) return 3;
  const RulesLayer* rules = Layer(layer);
  // A bad layer number does not stop the parse: for layer 7 the provider is asked with INT64_MAX,
  // and the AddRule or AddOrReplaceRule that follows answers 3.
  const int64_t categoryPriority =
      rules != nullptr ? rules->CategoryPriority(provider, category) : std::numeric_limits<int64_t>::max();
  return found->ParseRuleData(layer, data, provider, plugin, category, categoryPriority, rule, priority, mode,
                              ruleData);
}

uint32_t AllRules::AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                           const char* rule, uint32_t mode, IValue* data, int64_t priority, bool replace, bool shared,
                           int64_t categoryPriority) {
  // Held from parsing to adding, so no other thread can change the category's priority between the
  // two steps. The inner AddRule takes the same lock again, which works because it is recursive.
  Guard guard(lock_);
  IObject* ruleData = nullptr;
  if (const uint32_t status = ParseData(layer, provider, category, plugin, rule, mode, data, priority, &ruleData)) {
    return status;
  }
  const uint32_t status = AddRule(layer, provider, category, plugin, rule, mode, data, ruleData, priority, replace,
                                  shared, categoryPriority);
  // The reference from ParseData belongs to this method and is given up whether or not the rule
  // was added, but only after Announce has used the object. It is null when the provider takes the
  // rule without data.
  if (ruleData != nullptr) ruleData->Release();
  return status;
}

uint32_t AllRules::AddOrReplaceRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                                    const char* rule, uint32_t mode, IValue* data, int64_t priority,
                                    bool addIfMissing, bool shared) {
  Guard guard(lock_);
  IObject* ruleData = nullptr;
  if (const uint32_t status = ParseData(layer, provider, category, plugin, rule, mode, data, priority, &ruleData)) {
    return status;
  }
  const uint32_t status =
      AddOrReplaceRule(layer, provider, category, plugin, rule, mode, data, ruleData, priority, addIfMissing, shared);
  if (ruleData != nullptr) ruleData->Release();
  return status;
}

uint32_t AllRules::RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule,
                              bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  return rules != nullptr ? rules->RemoveRule(provider, category, rule, keep) : 3;
}

uint32_t AllRules::ClearCategory(uint32_t layer, const char* provider, const char* category, bool keep) {
  Guard guard(lock_);
  RulesLayer* rules = Layer(layer);
  const ProviderEntry* entry = rules != nullptr ? rules->FindProvider(provider) : nullptr;
  CategoryEntry* held = entry != nullptr ? entry->FindCategory(category) : nullptr;
  // The category's entry stays even when it ends up empty; RemoveCategory is the call that drops
  // it.
  return held != nullptr ? held->rules.Clear(keep) : 3;
}

uint64_t AllRules::CountRules() {
  Guard guard(lock_);
  uint64_t count = 0;
  for (const RulesLayer* layer : layers_) {
    if (layer != nullptr) count += layer->CountRules();
  }
  return count;
}

// ---- Applying -----------------------------------------------------------------------------------

// The store's own mode decides when it is set; 0 defers to the process manager's.
bool AllRules::DumpWanted() {
  // A store mode of 1, for example, means no dump and the manager is not asked, while 2 means a
  // dump. With 0 the manager's setting is compared with the same 2.
  if (dumpMode_ != 0) return dumpMode_ == kDumpRules;
  auto* manager = GetInterface<IManager>(manager_);
  if (manager == nullptr) return false;
  const uint32_t mode = manager->GetU32Setting();
  manager->Release();
  return mode == kDumpRules;
}

void AllRules::DumpRules() {
  IValue* dump = Value::New();
  if (dump == nullptr) return;
  // Statuses are ignored so that a layer which is missing or cannot be written does not keep the
  // others out of the dump. ToValue takes the lock again on this thread.
  for (uint32_t layer = 0; layer < kLayerCount; ++layer) (void)ToValue(layer, dump->Member(kDumpNames[layer]));
  Policy::String text;
  CX::Str::Detail::StringTarget<Policy::String> target(text);
  if (JSONValueWriter::WriteTo(dump, target, 0) == 0) {
    CX_LOG(CX::Log::kInformation, "Z.Policy", "\nPROCESS {1}:{2} RULES:\n{3}", pid_, path_.c_str(), text.c_str());
  }
  dump->Release();
}

uint32_t AllRules::Apply(const char* provider, void* request, bool) {
  Guard guard(lock_);
  CX_LOG(CX::Log::kInformation, kTag, "(AllRules) Apply rules {1}:{2}", pid_, path_.c_str());
  if (DumpWanted()) DumpRules();
  uint64_t applied = 0;
  {
    // One walk spans all the layers, so its count of applied rules covers them together. A null
    // provider, as ApplyAll passes, stands for all providers. The inner block ends the walk while
    // the lock is still held.
    Policy::RuleWalk walk(manager_, owner_, request);
    for (uint32_t layer = 0; layer < kLayerCount; ++layer) {
      if (const RulesLayer* rules = Layer(layer)) walk.WalkLayer(layer, *rules, provider);
    }
    walk.Finish();
    applied = walk.AppliedRules();
  }
  LearnProcess();
  if (pid_ != 0) CX_LOG(CX::Log::kInformation, kTag, "{1}:{2} has {3} rules", pid_, path_.c_str(), applied);
  // The answer is 0 whatever the walk met; a verdict travels back through the request, not through
  // this status.
  return 0;
}

uint32_t AllRules::ApplyAll(bool flag) { return Apply(nullptr, nullptr, flag); }

// The short-name service is called once the store's lock is given up: it has locks of its own.
uint32_t AllRules::ApplyAllAndWriteShortNames(uint32_t, bool flag) {
  (void)ApplyAll(flag);
  Paths::IShortNames* shortNames = nullptr;
  {
    Guard guard(lock_);
    // The extra reference keeps the service alive once the lock is given up, as an Attach on
    // another thread may release the store's own meanwhile.
    shortNames = shortNames_;
    if (shortNames != nullptr) shortNames->AddRef();
  }
  if (shortNames != nullptr) {
    (void)shortNames->WriteToRegistry(true);
    shortNames->Release();
  }
  return 0;
}

// ---- The rules document -------------------------------------------------------------------------

// The document is parsed into a fresh layer, so that a failure anywhere leaves the layer as it
// was; what the document does not name is then taken over from the old layer.
uint32_t AllRules::SetRules(uint32_t layer, const IValue* document) {
  Guard guard(lock_);
  Policy::Owned<RulesLayer> fresh = Policy::MakeOwned<RulesLayer>();
  if (fresh == nullptr) return 22;
  if (const uint32_t status = RulesDocument::Parse(document, layer, manager_, *fresh)) return status;
  RulesLayer* current = Layer(layer);
  if (current == nullptr) return 3;
  if (const uint32_t status = fresh->MergeFrom(*current)) return status;
  // The contents are exchanged, not the pointers: the layer may sit in the shared block, and the
  // destructor frees by layerBlock_, so layers_ must keep its addresses. Afterwards fresh holds
  // the old rules, which are then cleared.
  current->Swap(*fresh);
  fresh->Clear(false);
  return 0;
}

uint32_t AllRules::ToValue(uint32_t layer, IValue* target) {
  Guard guard(lock_);
  const RulesLayer* rules = Layer(layer);
  if (rules == nullptr) return 3;
  return RulesDocument::Write(*rules, target);
}

uint32_t AllRules::GetRules(uint32_t layer, IValue** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  // The new value is handed out only when complete. On a failure it is released and the caller
  // sees null; on success its reference passes to the caller.
  IValue* rules = Value::New();
  if (rules == nullptr) return 22;
  if (const uint32_t status = ToValue(layer, rules)) {
    rules->Release();
    return status;
  }
  *out = rules;
  return 0;
}

// The file is read before the store is locked.
template <typename Path>
uint32_t AllRules::Load(uint32_t layer, Path path) {
  IValue* document = Value::New();
  if (document == nullptr) return 22;
  // SetRules runs only after a read that gave 0, so an unreadable file leaves the layer untouched.
  // The document is released in both cases.
  uint32_t status = ReadJSONFile(document, path);
  if (status == 0) status = SetRules(layer, document);
  document->Release();
  return status;
}

// The document is taken under the lock and written without it.
template <typename Path>
uint32_t AllRules::Save(uint32_t layer, Path path) {
  IValue* rules = nullptr;
  if (const uint32_t status = GetRules(layer, &rules)) return status;
  // Rules that another thread adds during the write are not in the file, because GetRules has
  // already built the document.
  const uint32_t status = SaveJSONFile(rules, path);
  rules->Release();
  return status;
}

uint32_t AllRules::LoadFromFile(uint32_t layer, const WChar* path) { return Load(layer, path); }
uint32_t AllRules::LoadFromFile(uint32_t layer, const char* path) { return Load(layer, path); }
uint32_t AllRules::SaveToFile(uint32_t layer, const WChar* path) { return Save(layer, path); }
uint32_t AllRules::SaveToFile(uint32_t layer, const char* path) { return Save(layer, path); }

}  // namespace Z::Process
