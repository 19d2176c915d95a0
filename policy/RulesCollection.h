#pragma once
// One layer of a process's rules: provider entries in the order they were added, under each
// its categories, under each category its rules, both in ascending priority with equal
// priorities in insertion order. Names are UTF-8, compared byte for byte; a null name is
// refused with 16. Every step leaves the list it works on as it was when it fails (a provider
// or category that a tree step made before a later failure stays, empty). No lock: the store
// that holds the layer serialises its callers.
//
// Rules are shared (copied from the policy store: they hold the policy rule's own data value)
// or own (added for this process alone: they hold a deep copy). Clearing with `keep` drops the
// shared rules and keeps the own ones.
//
// Statuses: 0; 3 not found; 16 a null name; 22 out of memory; 33 duplicate; or the status of
// the data value's copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "policy/PolicyMemory.h"
#include "policy/RuleWalk.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Process {

// What a look-up of a rule compares before the name: the last eight bytes, where the names of
// one category tend to differ, and the length.
inline uint64_t NameTag(const char* name, size_t length) {
  uint64_t tail = 0;
  const size_t taken = length < sizeof(tail) ? length : sizeof(tail);
  std::memcpy(&tail, name + length - taken, taken);
  return tail ^ (static_cast<uint64_t>(length) << 56);
}

struct RuleEntry {
  RuleEntry() = default;
  // Releases the data value, then the rule data.
  ~RuleEntry();
  RuleEntry(const RuleEntry&) = delete;
  RuleEntry& operator=(const RuleEntry&) = delete;

  Policy::String name;
  uint64_t nameTag = 0;
  uint32_t mode = 0;
  int64_t priority = 0;
  bool shared = false;
  // Shared: the caller's value (null when it gave none); own: a deep copy. One reference.
  IValue* data = nullptr;
  // The provider's parsed rule data, or null. One reference.
  IObject* ruleData = nullptr;
};

// The rules of one category.
class RulesCollection {
 public:
  using List = Policy::Vector<Policy::Owned<RuleEntry>>;

  // Mode 0 stores nothing and answers 0. A rule of the same name gives 33, or with `replace`
  // is replaced (as Replace without adding).
  uint32_t Add(const char* name, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool replace,
               bool shared);
  // Puts a new entry in place of the rule of that name: where the old one stood when the
  // priority is the same, else by the new priority. Mode 0 is kept as given. A missing rule
  // gives 3, or with `addIfMissing` is added (mode 0 then stores nothing).
  uint32_t Replace(const char* name, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                   bool addIfMissing, bool shared);
  // 3 when missing; with `keep` an own rule stays (0).
  uint32_t Remove(const char* name, bool keep);
  // Drops every rule, or with `keep` the shared ones, logging each own rule kept. 0.
  uint32_t Clear(bool keep);

  RuleEntry* Find(const char* name) const;
  uint64_t Count() const { return rules_.size(); }
  bool Empty() const { return rules_.empty(); }
  List::const_iterator begin() const { return rules_.begin(); }
  List::const_iterator end() const { return rules_.end(); }

 private:
  List::const_iterator Locate(const char* name) const;
  // Before the first rule whose priority is strictly greater.
  List::const_iterator InsertionPlace(int64_t priority) const;

  List rules_;
};

struct CategoryEntry {
  Policy::String name;
  // The document entry or caller that brought the category.
  Policy::String plugin;
  int64_t priority = 0;
  RulesCollection rules;
};

struct ProviderEntry {
  // 33 for a category of that name, whatever its plug-in name. The new category, or the
  // existing one with 33, goes to *out when given.
  uint32_t AddCategory(const char* name, const char* plugin, int64_t priority, CategoryEntry** out = nullptr);
  CategoryEntry* FindCategory(const char* name) const;
  // FindCategory that tries first the category the layer's last rule went to: a process takes
  // its rules over category by category.
  CategoryEntry* FindRecentCategory(const char* name);
  void RemoveCategory(const CategoryEntry* category);
  // Clears each category with `keep` and removes those left empty. 0.
  uint32_t ClearCategories(bool keep);

  Policy::String classId;
  Policy::Vector<Policy::Owned<CategoryEntry>> categories;
  // Where the layer's last rule went; null once categories may have gone.
  CategoryEntry* recentCategory = nullptr;
};

// The provider entries of one layer.
class RulesLayer {
 public:
  using List = Policy::Vector<Policy::Owned<ProviderEntry>>;

  // Appends an entry: 33 when one has the class id (it then goes to *out when given).
  uint32_t AppendProvider(const char* classId, ProviderEntry** out = nullptr);
  ProviderEntry* FindProvider(const char* classId) const;
  // FindProvider that tries first the entry the last rule went to.
  ProviderEntry* FindRecentProvider(const char* classId);
  void RemoveProvider(const ProviderEntry* provider);
  // Clears every provider entry with `keep` and removes those left without categories; with
  // `keep` false the layer ends empty. 0.
  uint32_t Clear(bool keep);
  // Takes over what of `previous` this layer does not name: each provider entry whose class id
  // it lacks (appended, in order) and, under the entries both have, each category its own
  // entry lacks (placed by priority). What this layer names stays behind in `previous`. Room
  // is made first: 22, both layers as they were, when it cannot be.
  uint32_t MergeFrom(RulesLayer& previous);
  // Exchanges the entries of two layers; no entry moves in memory.
  void Swap(RulesLayer& other) noexcept {
    providers_.swap(other.providers_);
    std::swap(recentProvider_, other.recentProvider_);
  }

  // Mode 0 answers 0 at once. Otherwise the provider entry and the category are made when
  // missing (the category with `categoryPriority`; an existing one keeps its own), and the rule
  // is added to the category as RulesCollection::Add does.
  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                   IValue* data, IObject* ruleData, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority);
  // A missing provider entry or category gives 3, or with `addIfMissing` the rule is added
  // (replace off, category priority INT64_MAX). Otherwise RulesCollection::Replace.
  uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                       uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool addIfMissing,
                       bool shared);
  // 3 when anything is missing; with `keep` an own rule stays (0). Emptied categories and
  // providers stay.
  uint32_t RemoveRule(const char* provider, const char* category, const char* rule, bool keep);

  // The category's priority, or INT64_MAX when the provider or the category is missing.
  int64_t CategoryPriority(const char* provider, const char* category) const;
  uint64_t CountRules() const;
  bool Empty() const { return providers_.empty(); }
  List::const_iterator begin() const { return providers_.begin(); }
  List::const_iterator end() const { return providers_.end(); }

 private:
  List providers_;
  // Where the last rule went; null once entries may have gone.
  ProviderEntry* recentProvider_ = nullptr;
};

// A rule as the walks hand it to its provider.
inline Policy::WalkRule WalkRuleOf(const RuleEntry& rule) {
  return Policy::WalkRule{rule.name.c_str(), rule.priority, rule.mode, rule.data, rule.ruleData};
}

}  // namespace Z::Process
