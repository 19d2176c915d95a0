#pragma once
// One layer of the policy store: provider entries ascending by the provider's order, under each
// its categories, under each category its rules, both ascending by priority. A new entry goes
// before the first one whose key is strictly greater, so equal keys keep the order they came
// in. The one exception: providers that a document's merge carries over from the layer it
// replaces go to the end. No lock: the store serialises its callers.
#include <atomic>
#include <cstdint>

#include "policy/IRuleProcessMatcher.h"
#include "policy/MatcherNames.h"
#include "policy/NameIndex.h"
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
  // The class id of the matcher that compiles and matches the rule; rules of the same
  // matcher share the text.
  MatcherNames::Name matcher;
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

// Entries ascending by priority, equal priorities in the order they came, with an index by
// name. Moving an entry in or out never fails once the room for it was made.
template <typename Entry>
class PriorityList {
 public:
  using List = Vector<Owned<Entry>>;

  Entry* Find(const char* name) const { return index_.Find(name); }
  // Before the first entry whose priority is strictly greater.
  typename List::iterator InsertionPlace(int64_t priority);
  // By priority; 22 without memory (the entry then stays with the caller).
  uint32_t Insert(Owned<Entry>& entry, Entry** out = nullptr);
  // At the end whatever its priority, for a run of inserts that Order puts in place
  // afterwards; 22 without memory (the entry then stays with the caller).
  uint32_t Append(Owned<Entry>& entry);
  // Sorts what Append left out of order as one insert after the other would have placed it.
  void Order();
  // `entry`, of the same name as `old`, takes its place: where `old` stands when the priority
  // is the same, else by the new priority as found with `old` still in the list. 22 without
  // memory, `old` then kept and the entry left with the caller.
  uint32_t Replace(const Entry* old, Owned<Entry>& entry);
  void Remove(const Entry* entry);
  void Clear() noexcept;
  // Room for `more` entries moved in with Take, so that those cannot fail; false without
  // memory.
  bool Reserve(size_t more);
  // Moves an entry of a name this list lacks over from another list, by priority, into room
  // that Reserve made. Its place in `other` stays empty until `other` is compacted.
  void Take(PriorityList& other, Owned<Entry>& entry) noexcept;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename List::const_iterator begin() const { return entries_.begin(); }
  typename List::const_iterator end() const { return entries_.end(); }
  typename List::iterator begin() { return entries_.begin(); }
  typename List::iterator end() { return entries_.end(); }
  // Forgets the places that moved entries left empty, keeping the order of the others.
  void Compact() { Policy::Compact(entries_); }

 private:
  typename List::iterator PlaceOf(const Entry* entry);

  List entries_;
  NameIndex<Entry> index_;
};

struct CategoryEntry {
  String name;
  // The document entry or caller that brought the category.
  String plugin;
  int64_t priority = 0;
  PriorityList<RuleEntry> rules;
};

struct ProviderEntry {
  String classId;
  // The provider's GetOrder when the entry was made.
  int64_t order = 0;
  PriorityList<CategoryEntry> categories;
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
