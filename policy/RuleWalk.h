#pragma once
// The two walks of rule providers over a rule store's layers: the process walk, over the rules
// one process has taken over (its own rule store applies them), and the policy walk, over the
// policy store's rules. Both go layer 0 to 4, each layer's provider entries in list order,
// each entry's categories and rules in list order:
//
//   Policy::RuleWalk walk(manager, owner, request);     // or (manager, argument): policy walk
//   for (uint32_t layer = 0; layer < 5; ++layer) walk.WalkLayer(layer, layers[layer], nullptr);
//   walk.Finish();                                     // the end calls
//
// A provider is found by name and begun (begin, then begin-slot) the first time the walk meets
// it; when either fails it stays out of that layer and is tried again at the next layer that
// has an entry of it. Per category: begin-category (failure ends the provider's part of the
// layer), the rules, end-category. A failing rule skips the category's other rules; in the
// process walk kDecided (29) ends the provider's part of the layer instead, without the
// end-category call. Finish makes one end call per begun provider, in byte-wise order of
// class ids, with the status of its last rule call, and releases it.
//
// The process walk logs every failure at error level; the policy walk logs nothing. Names
// handed to the walk must stay valid until Finish, and the layers must not change meanwhile.
#include <cstdint>
#include <cstring>

#include "policy/IRuleProvider.h"
#include "policy/NamedComponent.h"
#include "policy/PolicyMemory.h"

namespace Z::Policy {

struct WalkCategory {
  const char* name;
  const char* plugin;
  int64_t priority;
};

struct WalkRule {
  const char* name;
  int64_t priority;
  uint32_t mode;
  IValue* data;
  IObject* ruleData;
  // The policy walk's only.
  IValue* processMatch = nullptr;
  IRuleProcessMatcher::IProcessMatchData* matchData = nullptr;
};

class RuleWalk {
 public:
  // One provider taken into the walk.
  struct Walked {
    const char* classId;
    NamedComponent<IRuleProvider> provider;
    uint64_t context;
    uint32_t lastStatus;
  };
  // Where a provider's part of the layer goes after a rule call.
  enum class After { kNextRule, kEndCategory, kEndLayer };

  // The process walk of the rules held by `owner`; `request` goes to every begin call.
  RuleWalk(IObjectManager* manager, IObject* owner, void* request);
  // The policy walk; `argument` goes to every begin call.
  RuleWalk(IObjectManager* manager, uint64_t argument);
  // Finishes a walk that was not finished.
  ~RuleWalk();
  RuleWalk(const RuleWalk&) = delete;
  RuleWalk& operator=(const RuleWalk&) = delete;

  // The provider's record, begun when the walk first meets it; null when it is skipped in
  // this layer (not found, no rule provider, a failed begin or begin-slot).
  Walked* Enter(const char* classId, uint32_t layer);
  // False when the provider's part of the layer ends here.
  bool BeginCategory(Walked* walked, uint32_t layer, const WalkCategory& category);
  After Rule(Walked* walked, uint32_t layer, const WalkCategory& category, const WalkRule& rule);
  void EndCategory(Walked* walked, uint32_t layer);
  // The end calls; the walk is over.
  void Finish();

  // One layer of a store: an iterable of provider entries (through pointers), each with its
  // `classId` string and its iterable `categories`, each category with its `name`, `plugin`
  // and `priority` and its iterable `rules`, from each of which the store's `WalkRuleOf`
  // makes a WalkRule. Only the entries of `onlyProvider` when it is given.
  template <typename Layer>
  void WalkLayer(uint32_t layer, const Layer& entries, const char* onlyProvider);

  // Rule calls that answered 0.
  uint64_t AppliedRules() const { return applied_; }
  bool ProcessWalk() const { return processWalk_; }

 private:
  template <typename Entry>
  void WalkEntry(Walked* walked, uint32_t layer, const Entry& entry);
  // The record of a class id, or where it would go.
  Vector<Owned<Walked>>::iterator Place(const char* classId);

  IObjectManager* manager_;
  IObject* owner_ = nullptr;
  void* request_ = nullptr;
  uint64_t argument_ = 0;
  bool processWalk_;
  bool finished_ = false;
  uint64_t applied_ = 0;
  // In byte-wise order of class ids.
  Vector<Owned<Walked>> walked_;
};

template <typename Layer>
void RuleWalk::WalkLayer(uint32_t layer, const Layer& entries, const char* onlyProvider) {
  for (const auto& entry : entries) {
    const char* classId = entry->classId.c_str();
    if (onlyProvider != nullptr && std::strcmp(classId, onlyProvider) != 0) continue;
    if (Walked* walked = Enter(classId, layer)) WalkEntry(walked, layer, *entry);
  }
}

template <typename Entry>
void RuleWalk::WalkEntry(Walked* walked, uint32_t layer, const Entry& entry) {
  for (const auto& category : entry.categories) {
    const WalkCategory walking{category->name.c_str(), category->plugin.c_str(), category->priority};
    if (!BeginCategory(walked, layer, walking)) return;
    for (const auto& rule : category->rules) {
      const After after = Rule(walked, layer, walking, WalkRuleOf(*rule));
      if (after == After::kEndLayer) return;
      if (after == After::kEndCategory) break;
    }
    EndCategory(walked, layer);
  }
}

}  // namespace Z::Policy
