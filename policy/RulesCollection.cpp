/*
 * Holds one layer of a process's rules as a tree of providers, categories and rules, each level
 * kept in the order in which the walks read it. RulesLayer finds or makes the entries on the way
 * down and hands the rule to the category's RulesCollection, which stores it as a RuleEntry
 * holding its own references. Lists own their entries through pointers, so growth moves no entry
 * and the recent-entry shortcuts stay usable until an entry is removed. Additions build the new
 * entry and make room before they touch a list, which is how a failure leaves that list unchanged.
 */
#include "policy/RulesCollection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cx/Logger.h"
#include "policy/RuleMode.h"
#include "values/Value.h"

namespace Z::Process {
namespace {

constexpr const char* kTag = "Z.Process.RulesCollection";

// A new rule entry from a caller's arguments: a shared rule holds the caller's data value
// itself, an own rule a deep copy of it.
uint32_t MakeRule(const char* name, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool shared,
                  Policy::Owned<RuleEntry>* out) {
  // The entry is owned here until the end, so an early return frees it, and its destructor drops
  // just the references stored so far. *out is written on success only.
  Policy::Owned<RuleEntry> entry = Policy::MakeOwned<RuleEntry>();
  if (entry == nullptr || !Policy::AssignText(entry->name, name)) return 22;
  // Must cover the same bytes and length that Locate uses for its argument; a tag that differed
  // would hide the rule from every look-up by name.
  entry->nameTag = NameTag(entry->name.data(), entry->name.size());
  entry->mode = mode;
  entry->priority = priority;
  entry->shared = shared;
  if (shared) {
    if (data != nullptr) data->AddRef();
    entry->data = data;
  } else {
    entry->data = Value::New();
    if (entry->data == nullptr) return 22;
    if (const uint32_t status = entry->data->CopyFrom(data)) return status;
  }
  if (ruleData != nullptr) ruleData->AddRef();
  entry->ruleData = ruleData;
  *out = std::move(entry);
  return 0;
}

}  // namespace

RuleEntry::~RuleEntry() {
  if (data != nullptr) data->Release();
  if (ruleData != nullptr) ruleData->Release();
}

// The tag only weeds out most mismatches, so the full comparison still decides: "alpha_12345678"
// and "gamma_12345678" share their length and last eight bytes and thus their tag. The scan is
// linear because the list is sorted by priority, not by name.
RulesCollection::List::const_iterator RulesCollection::Locate(const char* name) const {
  const size_t length = std::strlen(name);
  const uint64_t tag = NameTag(name, length);
  return std::find_if(rules_.begin(), rules_.end(), [name, length, tag](const Policy::Owned<RuleEntry>& rule) {
    return rule->nameTag == tag && rule->name.size() == length && std::memcmp(rule->name.data(), name, length) == 0;
  });
}

// The list is sorted, and rules mostly come in ascending priority: the end first, else halving.
RulesCollection::List::const_iterator RulesCollection::InsertionPlace(int64_t priority) const {
  if (rules_.empty() || rules_.back()->priority <= priority) return rules_.end();
  // Equal priorities are passed over, so a new rule goes behind them: among 10, 20, 20, 30 a new
  // 20 lands at index 3.
  return std::upper_bound(rules_.begin(), rules_.end(), priority,
                          [](int64_t key, const Policy::Owned<RuleEntry>& rule) { return key < rule->priority; });
}

RuleEntry* RulesCollection::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  const auto found = Locate(name);
  return found != rules_.end() ? found->get() : nullptr;
}

uint32_t RulesCollection::Add(const char* name, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                              bool replace, bool shared) {
  if (name == nullptr) return 16;
  if (mode == Policy::kModeDisabled) return 0;
  if (Locate(name) != rules_.end()) {
    // Add and Replace call each other only once Locate has settled whether the name is held, and
    // each passes false for the flag that would lead back, so the calls cannot circle.
    return replace ? Replace(name, mode, data, ruleData, priority, false, shared) : 33;
  }
  Policy::Owned<RuleEntry> entry;
  if (const uint32_t status = MakeRule(name, mode, data, ruleData, priority, shared, &entry)) return status;
  if (!Policy::Reserve(rules_)) return 22;
  rules_.insert(InsertionPlace(priority), std::move(entry));
  return 0;
}

uint32_t RulesCollection::Replace(const char* name, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                                  bool addIfMissing, bool shared) {
  if (name == nullptr) return 16;
  const auto old = Locate(name);
  if (old == rules_.end()) return addIfMissing ? Add(name, mode, data, ruleData, priority, false, shared) : 3;
  // Kept as an index because the reserve further down may move the list and invalidate the
  // iterator.
  const auto oldIndex = old - rules_.begin();
  Policy::Owned<RuleEntry> entry;
  if (const uint32_t status = MakeRule(name, mode, data, ruleData, priority, shared, &entry)) return status;

  if ((*old)->priority == priority) {
    // The old entry goes only after the new one holds its place.
    Policy::Owned<RuleEntry> previous = std::exchange(rules_[oldIndex], std::move(entry));
    return 0;
  }
  if (!Policy::Reserve(rules_)) return 22;
  // The place is found with the old entry still in the list, as an add would find it.
  const auto place = InsertionPlace(priority) - rules_.begin();
  rules_.insert(rules_.begin() + place, std::move(entry));
  // An insert at or before the old entry has pushed it one place back. With 10, 20, 30, turning 30
  // into 15 inserts at 1 and erases index 3; turning 10 into 25 inserts at 2 and erases index 0.
  rules_.erase(rules_.begin() + oldIndex + (place <= oldIndex ? 1 : 0));
  return 0;
}

uint32_t RulesCollection::Remove(const char* name, bool keep) {
  if (name == nullptr) return 16;
  const auto found = Locate(name);
  if (found == rules_.end()) return 3;
  // The answer is 0 here as well, so the status does not tell a kept rule from a removed one.
  if (keep && !(*found)->shared) return 0;
  rules_.erase(found);
  return 0;
}

uint32_t RulesCollection::Clear(bool keep) {
  for (Policy::Owned<RuleEntry>& rule : rules_) {
    if (rule->shared || !keep) {
      rule.reset();
    } else {
      CX_LOG(CX::Log::kInformation, kTag, "Kept rule {1}", rule->name.c_str());
    }
  }
  // Look-ups dereference each entry, so the nulls left by the loop have to be gone before the list
  // is used again.
  Policy::Compact(rules_);
  return 0;
}

uint32_t ProviderEntry::AddCategory(const char* name, const char* plugin, int64_t priority, CategoryEntry** out) {
  if (name == nullptr) return 16;
  if (CategoryEntry* found = FindCategory(name)) {
    // The existing category keeps its priority and plug-in name; the values passed in are ignored.
    if (out != nullptr) *out = found;
    return 33;
  }
  Policy::Owned<CategoryEntry> entry = Policy::MakeOwned<CategoryEntry>();
  if (entry == nullptr || !Policy::AssignText(entry->name, name) || !Policy::AssignText(entry->plugin, plugin)) {
    return 22;
  }
  entry->priority = priority;
  if (!Policy::Reserve(categories)) return 22;
  // Stops at the first strictly greater priority, so categories of equal priority stay in the
  // order they were added. A priority of INT64_MAX always goes last.
  const auto place = std::find_if(categories.begin(), categories.end(), [priority](const auto& category) {
    return category->priority > priority;
  });
  CategoryEntry* added = categories.insert(place, std::move(entry))->get();
  if (out != nullptr) *out = added;
  return 0;
}

CategoryEntry* ProviderEntry::FindCategory(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const Policy::Owned<CategoryEntry>& category : categories) {
    if (std::strcmp(category->name.c_str(), name) == 0) return category.get();
  }
  return nullptr;
}

CategoryEntry* ProviderEntry::FindRecentCategory(const char* name) {
  if (name == nullptr) return nullptr;
  // The name is compared first, so a shortcut to another category merely costs the full scan. It
  // must never point to a removed category, which is why removing and clearing reset it. This
  // method only reads it; AddRule sets it.
  if (recentCategory != nullptr && std::strcmp(recentCategory->name.c_str(), name) == 0) return recentCategory;
  return FindCategory(name);
}

void ProviderEntry::RemoveCategory(const CategoryEntry* category) {
  recentCategory = nullptr;
  // Matches by address, not by name; a category this entry does not hold is left alone.
  const auto found = std::find_if(categories.begin(), categories.end(),
                                  [category](const auto& held) { return held.get() == category; });
  if (found != categories.end()) categories.erase(found);
}

uint32_t ProviderEntry::ClearCategories(bool keep) {
  recentCategory = nullptr;
  for (Policy::Owned<CategoryEntry>& category : categories) {
    category->rules.Clear(keep);
    // A category that was already empty before the call goes too, even with keep.
    if (category->rules.Empty()) category.reset();
  }
  Policy::Compact(categories);
  return 0;
}

uint32_t RulesLayer::AppendProvider(const char* classId, ProviderEntry** out) {
  if (classId == nullptr) return 16;
  if (ProviderEntry* found = FindProvider(classId)) {
    if (out != nullptr) *out = found;
    return 33;
  }
  Policy::Owned<ProviderEntry> entry = Policy::MakeOwned<ProviderEntry>();
  // Room is made last, so the push_back that follows needs no memory and cannot fail halfway.
  if (entry == nullptr || !Policy::AssignText(entry->classId, classId) || !Policy::Reserve(providers_)) return 22;
  providers_.push_back(std::move(entry));
  if (out != nullptr) *out = providers_.back().get();
  return 0;
}

ProviderEntry* RulesLayer::FindProvider(const char* classId) const {
  if (classId == nullptr) return nullptr;
  for (const Policy::Owned<ProviderEntry>& provider : providers_) {
    if (std::strcmp(provider->classId.c_str(), classId) == 0) return provider.get();
  }
  return nullptr;
}

ProviderEntry* RulesLayer::FindRecentProvider(const char* classId) {
  if (classId == nullptr) return nullptr;
  if (recentProvider_ != nullptr && std::strcmp(recentProvider_->classId.c_str(), classId) == 0) return recentProvider_;
  return FindProvider(classId);
}

void RulesLayer::RemoveProvider(const ProviderEntry* provider) {
  // Dropped whichever entry is removed; the next rule finds its provider by a scan and sets it
  // again.
  recentProvider_ = nullptr;
  const auto found = std::find_if(providers_.begin(), providers_.end(),
                                  [provider](const auto& held) { return held.get() == provider; });
  if (found != providers_.end()) providers_.erase(found);
}

uint32_t RulesLayer::Clear(bool keep) {
  recentProvider_ = nullptr;
  for (Policy::Owned<ProviderEntry>& provider : providers_) {
    provider->ClearCategories(keep);
    // Own rules kept below hold their category, and that holds the provider, so an entry goes only
    // when nothing under it was kept.
    if (provider->categories.empty()) provider.reset();
  }
  Policy::Compact(providers_);
  return 0;
}

uint32_t RulesLayer::MergeFrom(RulesLayer& previous) {
  try {
    // The first pass only counts and reserves, so a failure changes no more than capacities. If
    // this layer has A with x, and previous has A with x and y, and B, it reserves one category
    // under A and one provider.
    size_t adopted = 0;
    for (const Policy::Owned<ProviderEntry>& old : previous.providers_) {
      ProviderEntry* named = FindProvider(old->classId.c_str());
      if (named == nullptr) {
        ++adopted;
        continue;
      }
      size_t categories = 0;
      for (const Policy::Owned<CategoryEntry>& category : old->categories) {
        if (named->FindCategory(category->name.c_str()) == nullptr) ++categories;
      }
      named->categories.reserve(named->categories.size() + categories);
    }
    providers_.reserve(providers_.size() + adopted);
  } catch (...) {
    return 22;
  }
  // From here on nothing allocates.
  previous.recentProvider_ = nullptr;
  for (Policy::Owned<ProviderEntry>& old : previous.providers_) {
    ProviderEntry* named = FindProvider(old->classId.c_str());
    if (named == nullptr) {
      // The whole entry moves with its categories still in place in memory, so its own
      // recentCategory stays valid.
      providers_.push_back(std::move(old));
      continue;
    }
    // The category it points to may be about to move to the other layer, where a later rule for
    // previous must not end up.
    old->recentCategory = nullptr;
    for (Policy::Owned<CategoryEntry>& category : old->categories) {
      // Categories named by both are not merged: the rules of the old one stay in previous, even
      // those this layer lacks.
      if (named->FindCategory(category->name.c_str()) != nullptr) continue;
      const int64_t priority = category->priority;
      const auto place = std::find_if(named->categories.begin(), named->categories.end(),
                                      [priority](const auto& held) { return held->priority > priority; });
      named->categories.insert(place, std::move(category));
    }
    Policy::Compact(old->categories);
  }
  // Removes the slots of the adopted providers. An entry that both layers name stays in previous,
  // even when all its categories have moved.
  Policy::Compact(previous.providers_);
  return 0;
}

uint32_t RulesLayer::AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                             uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool replace,
                             bool shared, int64_t categoryPriority) {
  if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
  // Checked before the tree is touched, so a disabled rule leaves no empty provider or category
  // behind.
  if (mode == Policy::kModeDisabled) return 0;
  ProviderEntry* entry = FindRecentProvider(provider);
  if (entry == nullptr) {
    // Runs only after a full scan has missed, as does AddCategory below, so neither can answer 33
    // here; a 33 from AddRule means that the rule itself is a duplicate.
    if (const uint32_t status = AppendProvider(provider, &entry)) return status;
  }
  recentProvider_ = entry;
  CategoryEntry* held = entry->FindRecentCategory(category);
  if (held == nullptr) {
    if (const uint32_t status = entry->AddCategory(category, plugin, categoryPriority, &held)) return status;
  }
  // Set before the rule is added, so it names this category even when the add fails.
  entry->recentCategory = held;
  return held->rules.Add(rule, mode, data, ruleData, priority, replace, shared);
}

uint32_t RulesLayer::ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                                 uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool addIfMissing,
                                 bool shared) {
  if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
  const ProviderEntry* entry = FindProvider(provider);
  CategoryEntry* held = entry != nullptr ? entry->FindCategory(category) : nullptr;
  if (held == nullptr) {
    if (!addIfMissing) return 3;
    // INT64_MAX puts a new category behind those already there. Replace can be off, since a
    // category that was missing holds no rule of this name.
    return AddRule(provider, category, plugin, rule, mode, data, ruleData, priority, false, shared,
                   std::numeric_limits<int64_t>::max());
  }
  return held->rules.Replace(rule, mode, data, ruleData, priority, addIfMissing, shared);
}

uint32_t RulesLayer::RemoveRule(const char* provider, const char* category, const char* rule, bool keep) {
  if (provider == nullptr || category == nullptr || rule == nullptr) return 16;
  const ProviderEntry* entry = FindProvider(provider);
  CategoryEntry* held = entry != nullptr ? entry->FindCategory(category) : nullptr;
  if (held == nullptr) return 3;
  // Only the rule goes, so both recent-entry shortcuts remain valid.
  return held->rules.Remove(rule, keep);
}

int64_t RulesLayer::CategoryPriority(const char* provider, const char* category) const {
  const ProviderEntry* entry = FindProvider(provider);
  const CategoryEntry* held = entry != nullptr ? entry->FindCategory(category) : nullptr;
  // INT64_MAX is also a priority a category can really have, such as one made by ReplaceRule, so
  // the result alone does not prove that the category is missing. Null names end here too, as both
  // look-ups answer them with null.
  return held != nullptr ? held->priority : std::numeric_limits<int64_t>::max();
}

// Counts shared and own rules alike, including rules that Replace stored with mode 0.
uint64_t RulesLayer::CountRules() const {
  uint64_t count = 0;
  for (const Policy::Owned<ProviderEntry>& provider : providers_) {
    for (const Policy::Owned<CategoryEntry>& category : provider->categories) count += category->rules.Count();
  }
  return count;
}

}  // namespace Z::Process
