#pragma once
// One layer of the policy store: provider entries ascending by the provider's order, under each
// its categories, under each category its rules, both ascending by priority. A new entry goes
// before the first one whose key is strictly greater, so equal keys keep the order they came
// in. The one exception: providers that a document's merge carries over from the layer it
// replaces go to the end. No lock: the store serialises its callers.
#include <atomic>
#include <cstdint>

#include "policy/IRuleProcessMatcher.h"
#include "policy/PolicyMemory.h"
#include "policy/RuleWalk.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

struct RuleEntry {
  RuleEntry() = default;
  // Releases the rule data, the compiled form, the data and the process match, in that order.
  ~RuleEntry();
  RuleEntry(const RuleEntry&) = delete;
  RuleEntry& operator=(const RuleEntry&) = delete;

  String name;
  uint32_t mode = 0;
  int64_t priority = 0;
  // The class id of the matcher that compiles and matches the rule.
  String matcher;
  // Deep copies the entry owns, one reference each.
  IValue* processMatch = nullptr;
  IValue* data = nullptr;
  // The matcher's compiled form, one reference, or null. A rule stored while its matcher was
  // missing gets it at the first evaluation that finds the matcher, under the shared lock.
  std::atomic<IRuleProcessMatcher::IProcessMatchData*> matchData{nullptr};
  // Non-zero once such a late compile failed: the rule then never matches and is not compiled
  // again.
  std::atomic<uint32_t> compileFailure{0};
  // The provider's parsed rule data, one reference, or null.
  IObject* ruleData = nullptr;
};

struct CategoryEntry {
  using Rules = Vector<Owned<RuleEntry>>;

  RuleEntry* FindRule(const char* name) const;
  Rules::iterator FindRulePlace(const char* name);
  // Before the first rule whose priority is strictly greater.
  Rules::iterator InsertionPlace(int64_t priority);

  String name;
  // The document entry or caller that brought the category.
  String plugin;
  int64_t priority = 0;
  Rules rules;
};

struct ProviderEntry {
  CategoryEntry* FindCategory(const char* name) const;
  // By priority; 22 without memory (the entry then stays with the caller).
  uint32_t InsertCategory(Owned<CategoryEntry>& category, CategoryEntry** out);
  void RemoveCategory(const CategoryEntry* category);

  String classId;
  // The provider's GetOrder when the entry was made.
  int64_t order = 0;
  Vector<Owned<CategoryEntry>> categories;
};

class PolicyLayer {
 public:
  using List = Vector<Owned<ProviderEntry>>;

  ProviderEntry* FindProvider(const char* classId) const;
  // By order; 22 without memory (the entry then stays with the caller).
  uint32_t InsertProvider(Owned<ProviderEntry>& provider, ProviderEntry** out);
  void RemoveProvider(const ProviderEntry* provider);
  void Clear() { providers_.clear(); }

  // Makes this fresh layer the whole layer that `old` was: what this one holds replaces, under
  // each of its providers, the categories of the same names, and everything else of `old` is
  // moved over (its providers to the end, its categories by priority). `old` keeps what was
  // replaced. 22 without memory, with nothing moved.
  uint32_t TakeOver(PolicyLayer& old);
  void Swap(PolicyLayer& other) noexcept { providers_.swap(other.providers_); }

  bool Empty() const { return providers_.empty(); }
  List::const_iterator begin() const { return providers_.begin(); }
  List::const_iterator end() const { return providers_.end(); }

 private:
  List providers_;
};

// A rule as the policy walk hands it to its provider.
inline WalkRule WalkRuleOf(const RuleEntry& rule) {
  return WalkRule{rule.name.c_str(),
                  rule.priority,
                  rule.mode,
                  rule.data,
                  rule.ruleData,
                  rule.processMatch,
                  rule.matchData.load(std::memory_order_acquire)};
}

}  // namespace Z::Policy
