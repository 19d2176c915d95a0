#include "policy/PolicyLayer.h"

#include <algorithm>
#include <cstring>

#include "values/IValue.h"

namespace Z::Policy {
namespace {

// Before the first entry whose key is strictly greater.
template <typename List, typename Key>
typename List::iterator PlaceOf(List& list, Key key, Key (*keyOf)(const typename List::value_type&)) {
  return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return keyOf(entry) > key; });
}

int64_t PriorityOf(const Owned<CategoryEntry>& entry) { return entry->priority; }
int64_t OrderOf(const Owned<ProviderEntry>& entry) { return entry->order; }

}  // namespace

RuleEntry::~RuleEntry() {
  if (ruleData != nullptr) ruleData->Release();
  if (IRuleProcessMatcher::IProcessMatchData* compiled = matchData.load(std::memory_order_acquire)) {
    compiled->Release();
  }
  if (data != nullptr) data->Release();
  if (processMatch != nullptr) processMatch->Release();
}

// ---- Categories ------------------------------------------------------------------------------

CategoryEntry::Rules::iterator CategoryEntry::FindRulePlace(const char* name) {
  return std::find_if(rules.begin(), rules.end(),
                      [name](const Owned<RuleEntry>& rule) { return std::strcmp(rule->name.c_str(), name) == 0; });
}

RuleEntry* CategoryEntry::FindRule(const char* name) const {
  const auto found = const_cast<CategoryEntry*>(this)->FindRulePlace(name);
  return found != rules.end() ? found->get() : nullptr;
}

CategoryEntry::Rules::iterator CategoryEntry::InsertionPlace(int64_t key) {
  return std::find_if(rules.begin(), rules.end(), [key](const Owned<RuleEntry>& rule) { return rule->priority > key; });
}

// ---- Providers -------------------------------------------------------------------------------

CategoryEntry* ProviderEntry::FindCategory(const char* name) const {
  for (const Owned<CategoryEntry>& category : categories) {
    if (std::strcmp(category->name.c_str(), name) == 0) return category.get();
  }
  return nullptr;
}

uint32_t ProviderEntry::InsertCategory(Owned<CategoryEntry>& category, CategoryEntry** out) {
  if (!Reserve(categories, 1)) return 22;
  const auto place = PlaceOf(categories, category->priority, &PriorityOf);
  CategoryEntry* added = categories.insert(place, std::move(category))->get();
  if (out != nullptr) *out = added;
  return 0;
}

void ProviderEntry::RemoveCategory(const CategoryEntry* category) {
  const auto found = std::find_if(categories.begin(), categories.end(),
                                  [category](const auto& held) { return held.get() == category; });
  if (found != categories.end()) categories.erase(found);
}

// ---- The layer -------------------------------------------------------------------------------

ProviderEntry* PolicyLayer::FindProvider(const char* classId) const {
  for (const Owned<ProviderEntry>& provider : providers_) {
    if (std::strcmp(provider->classId.c_str(), classId) == 0) return provider.get();
  }
  return nullptr;
}

uint32_t PolicyLayer::InsertProvider(Owned<ProviderEntry>& provider, ProviderEntry** out) {
  if (!Reserve(providers_, 1)) return 22;
  const auto place = PlaceOf(providers_, provider->order, &OrderOf);
  ProviderEntry* added = providers_.insert(place, std::move(provider))->get();
  if (out != nullptr) *out = added;
  return 0;
}

void PolicyLayer::RemoveProvider(const ProviderEntry* provider) {
  const auto found = std::find_if(providers_.begin(), providers_.end(),
                                  [provider](const auto& held) { return held.get() == provider; });
  if (found != providers_.end()) providers_.erase(found);
}

// All room is taken before anything moves, so the moves themselves cannot fail.
uint32_t PolicyLayer::TakeOver(PolicyLayer& old) {
  size_t carried = 0;
  for (const Owned<ProviderEntry>& previous : old.providers_) {
    ProviderEntry* fresh = FindProvider(previous->classId.c_str());
    if (fresh == nullptr) {
      ++carried;
      continue;
    }
    size_t kept = 0;
    for (const Owned<CategoryEntry>& category : previous->categories) {
      if (fresh->FindCategory(category->name.c_str()) == nullptr) ++kept;
    }
    if (!Reserve(fresh->categories, kept)) return 22;
  }
  if (!Reserve(providers_, carried)) return 22;

  for (Owned<ProviderEntry>& previous : old.providers_) {
    ProviderEntry* fresh = FindProvider(previous->classId.c_str());
    if (fresh == nullptr) {
      providers_.push_back(std::move(previous));
      continue;
    }
    for (Owned<CategoryEntry>& category : previous->categories) {
      if (fresh->FindCategory(category->name.c_str()) != nullptr) continue;
      const auto place = PlaceOf(fresh->categories, category->priority, &PriorityOf);
      fresh->categories.insert(place, std::move(category));
    }
    Compact(previous->categories);
  }
  Compact(old.providers_);
  return 0;
}

}  // namespace Z::Policy
