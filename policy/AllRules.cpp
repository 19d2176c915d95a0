/*
 * Keeps policy rules in a tree of numbered layers, providers, categories and rules, and copies the
 * rules that match a process into that process's own store. An edit goes through Edited, which
 * takes the lock exclusively, and then through the tree steps, which find or make the provider and
 * category before MakeRule builds the entry. Evaluation shares the lock and changes only a rule's
 * late-compiled form or failure, both atomics. Application first notifies the debug manager and
 * has the processes walked, and only then takes the lock to walk the layers. The store must be
 * started first: until then these calls answer 17, and a stop empties the tree.
 */
#include "policy/AllRules.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <new>

#include "cx/Formatter.h"
#include "cx/Logger.h"
#include "diagnostics/IDebugManager.h"
#include "paths/IShortNames.h"
#include "policy/IRuleProvider.h"
#include "policy/NamedComponent.h"
#include "policy/RuleMode.h"
#include "policy/RuleWalk.h"
#include "process/IAllRules.h"
#include "process/IInternalManager.h"
#include "sdk/ClassRegistry.h"
#include "sdk/IObjectManager.h"
#include "sdk/QueryInterface.h"
#include "sdk/SRWLockGuard.h"
#include "values/JSONValueWriter.h"
#include "values/Value.h"

namespace Z::Policy {
namespace {

const SDK::ClassRegistration kRegistration{AllRules::kClassId, &AllRules::Factory};

// Stands in as the category priority where the caller has none to give: when a rule is replaced
// and when a matching rule is copied to a process.
constexpr int64_t kNoPriority = std::numeric_limits<int64_t>::max();

// Indexed by layer number, so the order here must follow the numbering. A layer added without a
// heading would leave a null pointer that Dump appends.
constexpr const char* kHeadings[IAllRules::kLayerCount] = {"High rules:\n", "Persistent rules:\n", "SDK rules:\n",
                                                           "Integrator rules:\n", "Low rules:\n"};

// {"expr": expression} in a new value, or null with the status.
IValue* ExpressionMatch(const char* expression, uint32_t& status) {
  if (expression == nullptr) {
    status = 16;
    return nullptr;
  }
  IValue* match = Value::New();
  status = match == nullptr ? 22 : 0;
  // SetObject comes first because a member can only go into an object; the || stops at the first
  // step that fails, and either failure is reported as 22.
  if (status == 0 && (match->SetObject() != 0 || match->AddMember("expr", false)->SetString(expression) != 0)) {
    status = 22;
  }
  if (status == 0) return match;
  // Reached with a value only when filling it failed, so the half-made match is given back here
  // and the caller gets null alone.
  if (match != nullptr) match->Release();
  return nullptr;
}

// A process match's string "matcher" overrides the caller's matcher.
const char* MatcherOf(const IValue* processMatch, const char* fallback) {
  const IValue* named = processMatch->Member("matcher");
  return named->IsString() ? named->GetString(fallback) : fallback;
}

// Runs an operation of the value form with a process match made from an expression.
template <typename Call>
uint32_t WithExpression(const char* expression, Call&& call) {
  // The match lives only as long as the call. Whatever the operation keeps it must copy, as
  // MakeRule does.
  uint32_t status = 0;
  IValue* match = ExpressionMatch(expression, status);
  if (match == nullptr) return status;
  status = call(static_cast<const IValue*>(match));
  match->Release();
  return status;
}

// Appends the JSON text of a value at indentation depth 4; what the writer refuses is left out.
void AppendJSON(String& text, const IValue* value) {
  // Written to a string of its own first, so that a writer failing halfway leaves no fragment in
  // the caller's text.
  String json;
  CX::Str::Detail::StringTarget<String> target(json);
  if (JSONValueWriter::WriteTo(value, target, 4) == 0) text += json;
}

// Entries lie apart on the heap; fetching the next one while a match runs hides the wait for it.
template <typename Entry>
void Prefetch(const Entry* entry) {
  // The first and the last byte are both asked for because an entry may straddle a cache line.
  // With 64-byte lines, a 60-byte entry starting at offset 40 ends at offset 99, in the second
  // line. A prefetch is only a hint and changes no result.
  __builtin_prefetch(entry);
  __builtin_prefetch(reinterpret_cast<const char*>(entry) + sizeof(Entry) - 1);
}

}  // namespace

// The matchers one evaluation has found, told apart by the address of their shared name: each
// is looked up once per evaluation, not once per rule. A name that finds no object is not
// kept, so each of its rules asks again.
class AllRules::BoundMatchers {
 public:
  explicit BoundMatchers(IObjectManager* manager) : manager_(manager) {}

  // The matcher, or null when there is none of that name or it is no matcher. Past the
  // table's few places, `spare` holds the one found for this rule.
  IRuleProcessMatcher* For(const String* name, NamedComponent<IRuleProcessMatcher>& spare) {
    // Comparing addresses is enough because rule names come from Intern, and the caller's lock
    // keeps the rules and their names in place for the whole evaluation.
    for (size_t i = 0; i < count_; ++i) {
      if (bound_[i].name == name) return bound_[i].matcher.Get();
    }
    NamedComponent<IRuleProcessMatcher> found(manager_, name->c_str());
    // Only a missing object ends here. An object that is there but is no matcher is kept in the
    // table with a null matcher, so its later rules get null without another lookup.
    if (found.Object() == nullptr) return nullptr;
    // With four names held, a fifth is looked up again for each of its rules. The pointer returned
    // then lives only as long as the caller's spare.
    if (count_ == kPlaces) {
      spare = std::move(found);
      return spare.Get();
    }
    bound_[count_].name = name;
    bound_[count_].matcher = std::move(found);
    // The count goes up only after the slot is filled, so the search above never sees a
    // half-filled place.
    return bound_[count_++].matcher.Get();
  }

 private:
  static constexpr size_t kPlaces = 4;
  struct Bound {
    const String* name = nullptr;
    NamedComponent<IRuleProcessMatcher> matcher;
  };

  IObjectManager* manager_;
  Bound bound_[kPlaces];
  size_t count_ = 0;
};

// Members are destroyed in reverse order of declaration, so matcherNames_ would go before layers_.
// Emptying the layers here means no rule entry is left when the name table goes.
AllRules::~AllRules() {
  EmptyLayers();
  DropServices();
}

// ---- Plug-in phases ---------------------------------------------------------------------------

void AllRules::EmptyLayers() {
  for (PolicyLayer& layer : layers_) layer.Clear();
}

void AllRules::DropServices() {
  // The field is null before Release runs, so nothing reached from Release finds the old pointer
  // and a second call does nothing.
  if (shortNames_ != nullptr) std::exchange(shortNames_, nullptr)->Release();
  if (debugManager_ != nullptr) std::exchange(debugManager_, nullptr)->Release();
}

// Rules of an earlier run never survive a restart.
uint32_t AllRules::Start() {
  SRWExclusiveGuard guard(lock_);
  // Clearing first also covers a second Start without a Stop between: the references taken before
  // are released, not overwritten.
  EmptyLayers();
  DropServices();
  // Without an owner, or when it lacks one of the services, the pointer stays null; the users of
  // both test for that.
  if (IObjectManager* owner = GetOwner()) {
    debugManager_ = GetInterface<Debug::IManager>(owner);
    shortNames_ = GetInterface<Paths::IShortNames>(owner);
  }
  // Set last, so a caller that sees the flag without holding the lock finds the store ready once
  // it gets the lock.
  started_.store(true, std::memory_order_release);
  return 0;
}

uint32_t AllRules::Stop() {
  SRWExclusiveGuard guard(lock_);
  EmptyLayers();
  DropServices();
  // Changed under the lock, so a call that passed its first check and then waited here sees the
  // stop at its second check.
  started_.store(false, std::memory_order_release);
  return 0;
}

uint32_t AllRules::Abort(uint32_t, const char*, uint32_t) {
  // An abort is a plain stop: the three arguments are ignored.
  Stop();
  return 0;
}

// ---- Tree steps -------------------------------------------------------------------------------

template <typename Edit>
uint32_t AllRules::Edited(uint32_t layer, Edit&& edit) {
  // The first check turns callers away without touching the lock. The second is the one that
  // counts, since a Stop may have run while this call waited.
  if (!Started()) return 17;
  SRWExclusiveGuard guard(lock_);
  if (!Started()) return 17;
  // Checked after the state, so a store that is not started answers 17 even for a bad layer
  // number.
  if (layer >= kLayerCount) return 3;
  // Growing a string or list may throw; here that becomes status 22 and does not leave the
  // interface. The guard frees the lock on either way out.
  try {
    return edit(layers_[layer]);
  } catch (const std::bad_alloc&) {
    return 22;
  }
}

uint32_t AllRules::AddProviderEntry(PolicyLayer& layer, const char* provider, ProviderEntry** out) {
  // Class ids are unique within a layer, which lets FindProvider stand for the one entry.
  if (layer.FindProvider(provider) != nullptr) return 33;
  int64_t order = 0;
  {
    // The provider is held just long enough to read its order; the entry keeps the number, not the
    // component. Unlike in MakeRule, an absent provider is refused here with 16, because without
    // it there is no order to sort by.
    NamedComponent<IRuleProvider> found(GetOwner(), provider);
    if (!found) return 16;
    order = found->GetOrder();
  }
  Owned<ProviderEntry> entry = MakeOwned<ProviderEntry>();
  if (entry == nullptr || !AssignText(entry->classId, provider)) return 22;
  entry->order = order;
  // The out pointer may be null, as when AddProvider only wants the entry made.
  return layer.InsertProvider(entry, out);
}

uint32_t AllRules::ProviderFor(PolicyLayer& layer, const char* provider, ProviderEntry** out) {
  *out = layer.FindProvider(provider);
  return *out != nullptr ? 0 : AddProviderEntry(layer, provider, out);
}

uint32_t AllRules::AddCategoryEntry(ProviderEntry& provider, const char* category, const char* plugin, int64_t priority,
                                    CategoryEntry** out) {
  // Category names are unique within a provider only; two providers may each have one of the same
  // name.
  if (provider.categories.Find(category) != nullptr) return 33;
  Owned<CategoryEntry> entry = MakeOwned<CategoryEntry>();
  if (entry == nullptr || !AssignText(entry->name, category) || !AssignText(entry->plugin, plugin)) return 22;
  entry->priority = priority;
  return provider.categories.Insert(entry, out);
}

uint32_t AllRules::MakeRule(const RuleArguments& rule, Owned<RuleEntry>* out) {
  // The entry belongs to this function until the last step, so each early return destroys what was
  // built so far and leaves the caller's pointer untouched.
  Owned<RuleEntry> entry = MakeOwned<RuleEntry>();
  if (entry == nullptr || !AssignText(entry->name, rule.name)) return 22;
  entry->mode = rule.mode;
  entry->priority = rule.priority;
  uint32_t status = 0;
  // The copies let the caller release its values at once. They are also what the matcher compiles
  // and the provider parses, so both work on values that live as long as the rule.
  if ((entry->processMatch = Value::NewCopy(rule.processMatch, status)) == nullptr) return status;
  if ((entry->data = Value::NewCopy(rule.data, status)) == nullptr) return status;
  try {
    // With a match of {"expr": "x", "matcher": "A"} and a caller's matcher "B", the rule gets "A";
    // without the member it gets "B". Interning gives rules of one matcher the same name address,
    // which BoundMatchers relies on.
    entry->matcher = matcherNames_.Intern(MatcherOf(entry->processMatch, rule.matcher));
  } catch (const std::bad_alloc&) {
    return 22;
  }

  // A matcher or provider that is not there yet leaves its part empty; one that is there but is
  // no such component refuses the rule.
  IObjectManager* owner = GetOwner();
  NamedComponent<IRuleProcessMatcher> matcher(owner, entry->matcher->c_str());
  // Object() tells whether anything is registered under the name, the bool test whether it is a
  // matcher. With nothing there, the compile is left to CompiledForm.
  if (matcher.Object() != nullptr) {
    if (!matcher) return 16;
    IRuleProcessMatcher::IProcessMatchData* compiled = nullptr;
    status = matcher->Compile(entry->processMatch, &compiled);
    // Relaxed order is enough: no other thread can reach the entry before it is inserted, and the
    // exclusive lock publishes it.
    entry->matchData.store(compiled, std::memory_order_relaxed);
    // A matcher that is present and cannot compile the match refuses the rule now, whereas a
    // failure found during evaluation is only remembered with the rule.
    if (status != 0) return status;
  }
  NamedComponent<IRuleProvider> provider(owner, rule.provider);
  if (provider.Object() != nullptr) {
    if (!provider) return 16;
    status = provider->ParseRuleData(rule.layer, entry->data, rule.provider, rule.plugin, rule.category,
                                     rule.categoryPriority, rule.name, rule.priority, rule.mode, &entry->ruleData);
    if (status != 0) return status;
  }
  *out = std::move(entry);
  return 0;
}

uint32_t AllRules::BuildRule(CategoryEntry& category, const RuleArguments& rule, bool replace) {
  // A disabled rule counts as success and stores nothing. Even with replace set, a rule of that
  // name already there stays as it is.
  if (rule.mode == kModeDisabled) return 0;
  // The name is known to be here, so the replace cannot end in its not-found branch.
  if (category.rules.Find(rule.name) != nullptr) return replace ? ReplaceInCategory(category, rule, false) : 33;
  Owned<RuleEntry> entry;
  if (const uint32_t status = MakeRule(rule, &entry)) return status;
  return category.rules.Insert(entry);
}

// The category is the document's own, so its rules are put in order once all are in: the
// order the inserts would have given, without moving the list at each.
uint32_t AllRules::AppendRule(CategoryEntry& category, const RuleArguments& rule) {
  // No search for a rule of the same name is made here; the caller must have ruled that out.
  if (rule.mode == kModeDisabled) return 0;
  Owned<RuleEntry> entry;
  if (const uint32_t status = MakeRule(rule, &entry)) return status;
  return category.rules.Append(entry);
}

// The old rule goes only once the new one is in: a failure keeps it.
uint32_t AllRules::ReplaceInCategory(CategoryEntry& category, const RuleArguments& rule, bool addIfMissing) {
  const RuleEntry* old = category.rules.Find(rule.name);
  // This and BuildRule call each other but cannot loop: BuildRule comes here only when the name is
  // found, and this goes there only when it is not.
  if (old == nullptr) return addIfMissing ? BuildRule(category, rule, false) : 3;
  Owned<RuleEntry> entry;
  if (const uint32_t status = MakeRule(rule, &entry)) return status;
  // The replacement is stored whatever its mode, unlike an added rule.
  return category.rules.Replace(old, entry);
}

uint32_t AllRules::AddRuleLocked(PolicyLayer& layer, const RuleArguments& rule, bool replace) {
  // Tested before anything is made, so a disabled rule leaves no empty provider or category
  // behind.
  if (rule.mode == kModeDisabled) return 0;
  ProviderEntry* provider = nullptr;
  // A provider or category entry made on the way stays in the layer even if building the rule then
  // fails.
  if (const uint32_t status = ProviderFor(layer, rule.provider, &provider)) return status;
  CategoryEntry* category = provider->categories.Find(rule.category);
  if (category == nullptr) {
    // The caller's plugin and category priority count only here, for a new category; an existing
    // one keeps its own.
    const uint32_t status = AddCategoryEntry(*provider, rule.category, rule.plugin, rule.categoryPriority, &category);
    if (status != 0) return status;
  }
  // The provider hears the priority of the category the rule goes to.
  RuleArguments placed = rule;
  // If the category was stored with priority 5 and the caller passes 9, the provider is told 5.
  placed.categoryPriority = category->priority;
  return BuildRule(*category, placed, replace);
}

uint32_t AllRules::ReplaceRuleLocked(PolicyLayer& layer, const RuleArguments& rule, bool addIfMissing) {
  const ProviderEntry* provider = layer.FindProvider(rule.provider);
  CategoryEntry* category = provider != nullptr ? provider->categories.Find(rule.category) : nullptr;
  if (category == nullptr) {
    if (!addIfMissing) return 3;
    RuleArguments added = rule;
    // A replace call carries no category priority, so a category made on this path gets the
    // largest value there is.
    added.categoryPriority = kNoPriority;
    return AddRuleLocked(layer, added, false);
  }
  RuleArguments placed = rule;
  placed.categoryPriority = category->priority;
  return ReplaceInCategory(*category, placed, addIfMissing);
}

// ---- Editing ----------------------------------------------------------------------------------

uint32_t AllRules::AddProvider(uint32_t layer, const char* provider) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    // The argument is tested inside the edit, so 17 for the state and 3 for the layer win over 16
    // for a null name.
    return provider == nullptr ? 16 : AddProviderEntry(held, provider, nullptr);
  });
}

uint32_t AllRules::RemoveProvider(uint32_t layer, const char* provider) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr) return 16;
    const ProviderEntry* entry = held.FindProvider(provider);
    if (entry == nullptr) return 3;
    // The entry pointer must not be used after this; its categories and rules belong to it.
    held.RemoveProvider(entry);
    return 0;
  });
}

uint32_t AllRules::ClearLayer(uint32_t layer) {
  return Edited(layer, [](PolicyLayer& held) -> uint32_t {
    held.Clear();
    return 0;
  });
}

uint32_t AllRules::AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                               int64_t priority) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr) return 16;
    ProviderEntry* entry = nullptr;
    // The provider entry is made on demand and stays even when the category is then refused as a
    // duplicate.
    if (const uint32_t status = ProviderFor(held, provider, &entry)) return status;
    return AddCategoryEntry(*entry, category, plugin, priority, nullptr);
  });
}

uint32_t AllRules::RemoveCategory(uint32_t layer, const char* provider, const char* category) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr) return 16;
    ProviderEntry* entry = held.FindProvider(provider);
    // A missing provider and a missing category both end in the same 3.
    const CategoryEntry* found = entry != nullptr ? entry->categories.Find(category) : nullptr;
    if (found == nullptr) return 3;
    entry->categories.Remove(found);
    return 0;
  });
}

uint32_t AllRules::ClearProvider(uint32_t layer, const char* provider) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr) return 16;
    ProviderEntry* entry = held.FindProvider(provider);
    if (entry == nullptr) return 3;
    // The provider entry itself stays, with its order, ready for new categories.
    entry->categories.Clear();
    return 0;
  });
}

uint32_t AllRules::AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                           const char* plugin, const char* rule, uint32_t mode, const char* expression,
                           const IValue* data, int64_t priority, bool replace, int64_t categoryPriority) {
  // The match is built before the lock is taken, so a null expression gives 16 even when the store
  // is not started.
  return WithExpression(expression, [&](const IValue* match) {
    return AddRule(layer, provider, matcher, category, plugin, rule, mode, match, data, priority, replace,
                   categoryPriority);
  });
}

uint32_t AllRules::AddRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                           const char* plugin, const char* rule, uint32_t mode, const IValue* processMatch,
                           const IValue* data, int64_t priority, bool replace, int64_t categoryPriority) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
    // The values are matched to the fields of RuleArguments by position. Several neighbours share
    // the type const char*, so a swapped pair would still compile.
    const RuleArguments arguments{layer, provider, plugin,       category, categoryPriority, matcher,
                                  rule,  mode,     processMatch, data,     priority};
    return AddRuleLocked(held, arguments, replace);
  });
}

uint32_t AllRules::ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                               const char* plugin, const char* rule, uint32_t mode, const char* expression,
                               const IValue* data, int64_t priority, bool addIfMissing) {
  return WithExpression(expression, [&](const IValue* match) {
    return ReplaceRule(layer, provider, matcher, category, plugin, rule, mode, match, data, priority, addIfMissing);
  });
}

uint32_t AllRules::ReplaceRule(uint32_t layer, const char* provider, const char* matcher, const char* category,
                               const char* plugin, const char* rule, uint32_t mode, const IValue* processMatch,
                               const IValue* data, int64_t priority, bool addIfMissing) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
    // The priority here is a placeholder: ReplaceRuleLocked puts in that of the category found.
    const RuleArguments arguments{layer, provider, plugin,       category, kNoPriority, matcher,
                                  rule,  mode,     processMatch, data,     priority};
    return ReplaceRuleLocked(held, arguments, addIfMissing);
  });
}

uint32_t AllRules::RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
    const ProviderEntry* entry = held.FindProvider(provider);
    CategoryEntry* found = entry != nullptr ? entry->categories.Find(category) : nullptr;
    const RuleEntry* gone = found != nullptr ? found->rules.Find(rule) : nullptr;
    if (gone == nullptr) return 3;
    found->rules.Remove(gone);
    return 0;
  });
}

uint32_t AllRules::ClearCategory(uint32_t layer, const char* provider, const char* category) {
  return Edited(layer, [&](PolicyLayer& held) -> uint32_t {
    if (provider == nullptr || category == nullptr) return 16;
    const ProviderEntry* entry = held.FindProvider(provider);
    CategoryEntry* found = entry != nullptr ? entry->categories.Find(category) : nullptr;
    if (found == nullptr) return 3;
    // Only the rules go; the category keeps its name, plugin and priority.
    found->rules.Clear();
    return 0;
  });
}

// ---- Evaluation -------------------------------------------------------------------------------

// Compiling when the rule was stored was not possible; compiling at every evaluation would
// cost a compile each time, and an "env" call takes a cache entry of its function for good at
// each compile. So the first evaluation that finds the matcher compiles and keeps the form, or
// the failure. Evaluations race only on that first compile; the one that loses drops its form.
IRuleProcessMatcher::IProcessMatchData* AllRules::CompiledForm(RuleEntry& rule, IRuleProcessMatcher* matcher) {
  // Acquire pairs with the exchange below, so a thread that sees the pointer also sees the
  // finished form behind it.
  if (IRuleProcessMatcher::IProcessMatchData* kept = rule.matchData.load(std::memory_order_acquire)) return kept;
  // A failure is final for this entry: it is tried again only when the rule is stored anew.
  if (rule.compileFailure.load(std::memory_order_acquire) != 0) return nullptr;
  IRuleProcessMatcher::IProcessMatchData* made = nullptr;
  const uint32_t status = matcher->Compile(rule.processMatch, &made);
  if (status != 0 || made == nullptr) {
    if (made != nullptr) made->Release();
    // Zero in this field means no failure so far, so a compile that reports success but gives no
    // form is recorded as 16.
    rule.compileFailure.store(status != 0 ? status : 16, std::memory_order_release);
    return nullptr;
  }
  IRuleProcessMatcher::IProcessMatchData* expected = nullptr;
  // Succeeds only while the field is still null. Otherwise it loads the winner's form into
  // expected, which is then returned.
  if (rule.matchData.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made;
  }
  made->Release();
  return expected;
}

uint32_t AllRules::EvaluateProcess(bool process, IObject* object, Props::ITree* ancestors, bool apply, bool unused) {
  if (!Started()) return 17;
  // The lock is not re-entrant, so a caller that already holds it must use EvaluateProcessUnlocked
  // instead.
  SRWSharedGuard guard(lock_);
  if (!Started()) return 17;
  return EvaluateProcessUnlocked(process, object, ancestors, apply, unused);
}

// Takes no lock and does not test the started flag; both are up to the caller.
uint32_t AllRules::EvaluateProcessUnlocked(bool process, IObject* object, Props::ITree* ancestors, bool apply, bool) {
  Process::IAllRules* own = Z::QueryInterface<Process::IAllRules>(object);
  if (own == nullptr) return 16;
  {
    // The block ends the matcher references before the rules are applied to the process.
    BoundMatchers matchers(GetOwner());
    // Each layer of the process is emptied before it is filled, so rules that matched at an
    // earlier evaluation and no longer do are gone.
    for (uint32_t number = 0; number < kLayerCount; ++number) {
      (void)own->ClearLayer(number, true);
      CopyMatching(matchers, number, process, object, ancestors, *own);
    }
  }
  // Applied once, after the last layer is in. Failures of the process's store do not reach the
  // caller, who gets 0.
  if (apply) (void)own->ApplyAll(false);
  own->Release();
  return 0;
}

void AllRules::CopyMatching(BoundMatchers& matchers, uint32_t layer, bool process, IObject* object,
                            Props::ITree* ancestors, Process::IAllRules& own) {
  for (const Owned<ProviderEntry>& entry : layers_[layer]) {
    const char* classId = entry->classId.c_str();
    {
      // The provider is needed only for its pass flags, so it is let go before the matching
      // starts.
      NamedComponent<IRuleProvider> provider(GetOwner(), classId);
      if (!provider || !TakesPart(provider->GetPassFlags(), process)) continue;
    }
    bool providerAdded = false;
    const auto last = entry->categories.end();
    for (auto place = entry->categories.begin(); place != last; ++place) {
      const Owned<CategoryEntry>& category = *place;
      // Null for the last category; place[1] is read only after the test that it exists.
      const CategoryEntry* following = place + 1 != last ? place[1].get() : nullptr;
      if (following != nullptr) Prefetch(following);
      bool categoryAdded = false;
      const auto end = category->rules.end();
      for (auto at = category->rules.begin(); at != end; ++at) {
        const Owned<RuleEntry>& rule = *at;
        if (at + 1 != end) {
          Prefetch(at[1].get());
        } else if (following != nullptr && !following->rules.empty()) {
          // After the last rule of a category comes the first of the next. Finding it reads the
          // next category entry, which was itself fetched ahead above.
          Prefetch(following->rules.begin()->get());
        }
        // Declared inside the loop so that a matcher held here outlives the Match call and is let
        // go before the next rule.
        NamedComponent<IRuleProcessMatcher> spare;
        IRuleProcessMatcher* matcher = matchers.For(rule->matcher.get(), spare);
        if (matcher == nullptr) continue;
        IRuleProcessMatcher::IProcessMatchData* compiled = CompiledForm(*rule, matcher);
        bool matches = false;
        // The order matters: Match runs only with a compiled form, and its result is read only
        // when it reports success. An error counts as no match.
        if (compiled == nullptr || matcher->Match(object, ancestors, rule->processMatch, compiled, &matches) != 0 ||
            !matches) {
          continue;
        }
        // Entries are made at the first match, so a provider or category without one never shows
        // up in the process. If the second and third of three rules match, the exchange gives
        // false for the second, which adds the entries, and true for the third.
        if (!std::exchange(providerAdded, true)) (void)own.AddProvider(layer, classId);
        if (!std::exchange(categoryAdded, true)) {
          (void)own.AddCategory(layer, classId, category->name.c_str(), category->plugin.c_str(), category->priority);
        }
        (void)own.AddRule(layer, classId, category->name.c_str(), category->plugin.c_str(), rule->name.c_str(),
                          rule->mode, rule->data, rule->ruleData, rule->priority, false, true, kNoPriority);
      }
    }
  }
}

// ---- Application ------------------------------------------------------------------------------

// The debug manager is held for its call and the process manager's walk runs before the lock is
// taken: its evaluations take the lock themselves.
uint32_t AllRules::ApplyRules(uint64_t argument, bool apply, bool passOn) {
  Debug::IManager* debug = nullptr;
  {
    SRWSharedGuard guard(lock_);
    // The extra reference keeps the manager alive for the call below, even if a Stop drops the
    // store's own reference meanwhile.
    if ((debug = debugManager_) != nullptr) debug->AddRef();
  }
  if (debug != nullptr) {
    (void)debug->NotifyApplyRules(this);
    debug->Release();
  }
  IObjectManager* owner = GetOwner();
  if (owner != nullptr) {
    if (Process::IInternalManager* processes = GetInterface<Process::IInternalManager>(owner)) {
      (void)processes->ForEachProcessLocked(apply, passOn, false);
      processes->Release();
    }
  }

  // The state is checked only now, so the processes are walked even when the store is not started;
  // the layers are not.
  if (!Started()) return 17;
  SRWSharedGuard guard(lock_);
  if (!Started()) return 17;
  {
    RuleWalk walk(owner, argument);
    // Layers are walked in rising number, and Finish runs once after the last of them.
    for (uint32_t number = 0; number < kLayerCount; ++number) walk.WalkLayer(number, layers_[number], nullptr);
    walk.Finish();
  }
  // Still under the shared lock, so a Stop cannot release the service during the write.
  if (shortNames_ != nullptr) (void)shortNames_->WriteToRegistry(true);
  return 0;
}

// ---- Dump -------------------------------------------------------------------------------------

uint32_t AllRules::Dump(uint32_t layer, const char* provider, const char* plugin) {
  if (!Started()) return 17;
  // A bad layer number gives 0 here, not 3. When the log would drop the message, no text is built
  // at all.
  if (layer >= kLayerCount || !CX::Log::Logger::IsWritten(CX::Log::kInformation)) return 0;
  String text;
  try {
    // The guard lives inside the try block, so the lock is free again before the text is logged.
    SRWSharedGuard guard(lock_);
    if (!Started()) return 17;
    // The iterator refers to the string, not to a position in it, so formatted writes and plain
    // appends can be mixed and each lands at the end.
    auto out = std::back_inserter(text);
    text += "\nALL RULES:\n";
    text += kHeadings[layer];
    for (const Owned<ProviderEntry>& entry : layers_[layer]) {
      // A null filter lets everything pass, here and for the plugin below.
      if (provider != nullptr && entry->classId != provider) continue;
      fmt::format_to(out, "\tProvider '{}':\n", entry->classId.c_str());
      for (const Owned<CategoryEntry>& category : entry->categories) {
        // The plugin is known per category, so a provider's heading appears even when none of its
        // categories pass.
        if (plugin != nullptr && category->plugin != plugin) continue;
        fmt::format_to(out, "\t\tCategory '{}', plugin '{}', priority {}:\n", category->name.c_str(),
                       category->plugin.c_str(), category->priority);
        for (const Owned<RuleEntry>& rule : category->rules) {
          fmt::format_to(out, "\t\t\tRule '{}', mode {}, priority {}\n", rule->name.c_str(), rule->mode,
                         rule->priority);
          text += "\t\t\t\tMatch :\n";
          AppendJSON(text, rule->processMatch);
          text += "\n\t\t\t\tRule :\n";
          AppendJSON(text, rule->data);
          text += "\n";
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return 22;
  }
  // The text goes in as an argument, not as the format, so the braces of its JSON are not read as
  // format fields.
  CX_LOG(CX::Log::kInformation, kDumpTag, "{1}", text.c_str());
  return 0;
}

}  // namespace Z::Policy
