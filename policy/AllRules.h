#pragma once
#include <atomic>
#include <cstdint>

#include "platform/Synchronization.h"
#include "policy/IAllRules.h"
#include "policy/PolicyLayer.h"
#include "sdk/IPlugin.h"
#include "sdk/Object.h"

namespace Z::Debug {
class IManager;
}  // namespace Z::Debug

namespace Z::Paths {
class IShortNames;
}  // namespace Z::Paths

namespace Z::Process {
class IAllRules;
}  // namespace Z::Process

namespace Z::Policy {

// The policy store: every policy rule of a running SDK (see IAllRules). It reaches rule
// providers and matchers through its owner, the object manager, by their class ids: providers
// at each use, matchers once in each evaluation that meets them. It keeps nothing of them but
// those names, with each rule the matcher's compiled form and the provider's rule data. Start
// and Stop empty the layers.
//
// One slim reader/writer lock, not re-entrant, guards the layers: edits, starts, stops and the
// parsing and merging of documents hold it exclusively; evaluation, application, dumps and the
// writing of documents share it. File reading and writing run outside it.
//
// A rule stored before its matcher was there has no compiled form; the first evaluation that
// finds the matcher compiles it and keeps the form (or the failure) with the rule, so that no
// evaluation compiles a rule that an earlier one compiled.
class AllRules final : public Object<AllRules, IPlugin, IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Policy.AllRules";
  // The dump's log tag; the document parser logs under the class id.
  static constexpr const char* kDumpTag = "Z.Policy";

  static AllRules* Create() { return Make(nullptr); }

  // IPlugin
  uint32_t Start() override;
  uint32_t Stop() override;
  uint32_t PreStart() override { return 0; }
  uint32_t PostStart() override { return 0; }
  uint32_t PreStop() override { return 0; }
  uint32_t PostStop() override { return 0; }
  uint32_t Abort(uint32_t, const char*, uint32_t) override;

  // IAllRules
  uint32_t AddProvider(uint32_t layer, const char* provider) override;
  uint32_t RemoveProvider(uint32_t layer, const char* provider) override;
  uint32_t ClearLayer(uint32_t layer) override;
  uint32_t AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                       int64_t priority) override;
  uint32_t RemoveCategory(uint32_t layer, const char* provider, const char* category) override;
  uint32_t ClearProvider(uint32_t layer, const char* provider) override;
  uint32_t AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category, const char* plugin,
                   const char* rule, uint32_t mode, const char* expression, const IValue* data, int64_t priority,
                   bool replace, int64_t categoryPriority) override;
  uint32_t AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category, const char* plugin,
                   const char* rule, uint32_t mode, const IValue* processMatch, const IValue* data, int64_t priority,
                   bool replace, int64_t categoryPriority) override;
  uint32_t ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                       const char* plugin, const char* rule, uint32_t mode, const char* expression, const IValue* data,
                       int64_t priority, bool addIfMissing) override;
  uint32_t ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                       const char* plugin, const char* rule, uint32_t mode, const IValue* processMatch,
                       const IValue* data, int64_t priority, bool addIfMissing) override;
  uint32_t RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule) override;
  uint32_t ClearCategory(uint32_t layer, const char* provider, const char* category) override;
  uint32_t LoadFromFile(uint32_t layer, const WChar* path, const char* defaultMatcher) override;
  uint32_t LoadFromFile(uint32_t layer, const char* path, const char* defaultMatcher) override;
  uint32_t SetRules(uint32_t layer, const IValue* document, const char* defaultMatcher) override;
  uint32_t SaveToFile(uint32_t layer, const WChar* path) override;
  uint32_t SaveToFile(uint32_t layer, const char* path) override;
  uint32_t ToValue(uint32_t layer, IValue* target) override;
  uint32_t GetRules(uint32_t layer, IValue** out) override;
  uint32_t ApplyRules(uint64_t argument, bool apply, bool passOn) override;
  uint32_t ApplyRules(bool apply, bool passOn) override { return ApplyRules(0, apply, passOn); }
  uint32_t EvaluateProcess(bool process, IObject* object, Props::ITree* ancestors, bool apply, bool unused) override;
  uint32_t EvaluateProcessUnlocked(bool process, IObject* object, Props::ITree* ancestors, bool apply,
                                   bool unused) override;
  uint32_t Dump(uint32_t layer, const char* provider, const char* plugin) override;

  bool Started() const { return started_.load(std::memory_order_acquire); }

 private:
  friend class Object<AllRules, IPlugin, IAllRules>;
  AllRules() = default;
  ~AllRules() override;

  // What a rule is built from, besides its category.
  struct RuleArguments {
    uint32_t layer;
    const char* provider;
    const char* plugin;
    const char* category;
    int64_t categoryPriority;
    const char* matcher;
    const char* name;
    uint32_t mode;
    const IValue* processMatch;
    const IValue* data;
    int64_t priority;
  };

  // Runs an edit of one layer: 17 before and again under the exclusive lock, 3 for a layer
  // number above 4.
  template <typename Edit>
  uint32_t Edited(uint32_t layer, Edit&& edit);
  void EmptyLayers();
  void DropServices();

  // ---- Tree steps (exclusive lock held) -----------------------------------------------------
  // A new provider entry, in order; 33 when the layer has one of that class id.
  uint32_t AddProviderEntry(PolicyLayer& layer, const char* provider, ProviderEntry** out);
  // The provider entry, made when missing.
  uint32_t ProviderFor(PolicyLayer& layer, const char* provider, ProviderEntry** out);
  // A new category, by priority; 33 when the provider has one of that name.
  uint32_t AddCategoryEntry(ProviderEntry& provider, const char* category, const char* plugin, int64_t priority,
                            CategoryEntry** out);
  // A rule entry: copies, matcher selection, compile and rule data. Nothing of it stays on a
  // failure.
  uint32_t MakeRule(const RuleArguments& rule, Owned<RuleEntry>* out);
  // Adds a rule to its category (mode 0 stores nothing), or with `replace` replaces one of the
  // same name.
  uint32_t BuildRule(CategoryEntry& category, const RuleArguments& rule, bool replace);
  // A document's rule, whose name its new category lacks, at the end of the category; the
  // parser orders the category once it holds all its rules.
  uint32_t AppendRule(CategoryEntry& category, const RuleArguments& rule);
  // Puts a new entry in place of the rule of that name, or with `addIfMissing` adds it.
  uint32_t ReplaceInCategory(CategoryEntry& category, const RuleArguments& rule, bool addIfMissing);
  uint32_t AddRuleLocked(PolicyLayer& layer, const RuleArguments& rule, bool replace);
  uint32_t ReplaceRuleLocked(PolicyLayer& layer, const RuleArguments& rule, bool addIfMissing);

  // ---- Documents (AllRulesDocument.cpp) -----------------------------------------------------
  // Parses a document into a fresh layer under the exclusive lock; the first failure's status.
  uint32_t Parse(PolicyLayer& fresh, uint32_t layer, const IValue* document, const char* defaultMatcher);
  uint32_t ParseProviders(PolicyLayer& fresh, uint32_t layer, const IValue* providers, int32_t i, const char* plugin,
                          const char* defaultMatcher);
  uint32_t ParseCategories(ProviderEntry& provider, uint32_t layer, const IValue* categories, int32_t i, int32_t j,
                           const char* plugin, const char* defaultMatcher);
  uint32_t ParseRules(ProviderEntry& provider, CategoryEntry& category, uint32_t layer, const IValue* rules, int32_t i,
                      int32_t j, int32_t k, const char* defaultMatcher);
  template <typename Path>
  uint32_t Load(uint32_t layer, Path path, const char* defaultMatcher);
  template <typename Path>
  uint32_t Save(uint32_t layer, Path path);

  // ---- Evaluation (shared lock held) --------------------------------------------------------
  class BoundMatchers;
  // Copies the layer's rules that match the process into its own store.
  void CopyMatching(BoundMatchers& matchers, uint32_t layer, bool process, IObject* object, Props::ITree* ancestors,
                    Process::IAllRules& own);
  // The rule's compiled form for this matcher, compiled and kept now when the rule has none.
  // Null when it cannot be had: the rule then does not match.
  IRuleProcessMatcher::IProcessMatchData* CompiledForm(RuleEntry& rule, IRuleProcessMatcher* matcher);

  PolicyLayer layers_[kLayerCount];
  // Written under the exclusive lock.
  MatcherNames matcherNames_;
  Platform::SRWLOCK lock_;
  std::atomic<bool> started_{false};
  // Taken at start when there, one reference each; written under the exclusive lock.
  Paths::IShortNames* shortNames_ = nullptr;
  Debug::IManager* debugManager_ = nullptr;
};

}  // namespace Z::Policy
