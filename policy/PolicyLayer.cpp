/*
 * Keeps the providers of one policy layer, and the categories and rules below them, in lists that
 * own their entries. A PriorityList pairs a list sorted by priority with a name index whose keys
 * point into the entries' own names, so each change has to keep the two in step while those names
 * are alive. Operations that need memory take it before they change a list and answer 22 without
 * it. TakeOver carries what a new layer lacks over from an old one.
 */
#include "policy/PolicyLayer.h"

#include <algorithm>
#include <cstring>

#include "values/IValue.h"

namespace Z::Policy {
namespace {

// Before the first entry whose key is strictly greater.
template <typename List, typename Key>
typename List::iterator PlaceOf(List& list, Key key, Key (*keyOf)(const typename List::value_type&)) {
  // Equal keys are passed, so a newcomer goes behind them: among 10, 20, 20, 30 a key of 20 lands
  // before the 30.
  return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return keyOf(entry) > key; });
}

int64_t OrderOf(const Owned<ProviderEntry>& entry) { return entry->order; }

}  // namespace

// Any of the four may be null. The parsed rule data goes before the value it was parsed from, and
// the compiled match before its process match.
RuleEntry::~RuleEntry() {
  if (ruleData != nullptr) ruleData->Release();
  if (IRuleProcessMatcher::IProcessMatchData* compiled = matchData.load(std::memory_order_acquire)) {
    compiled->Release();
  }
  if (data != nullptr) data->Release();
  if (processMatch != nullptr) processMatch->Release();
}

// ---- Lists by priority ------------------------------------------------------------------------

// The list is kept sorted, so the place is found by halving.
template <typename Entry>
typename PriorityList<Entry>::List::iterator PriorityList<Entry>::InsertionPlace(int64_t priority) {
  return std::upper_bound(entries_.begin(), entries_.end(), priority,
                          [](int64_t key, const Owned<Entry>& entry) { return key < entry->priority; });
}

template <typename Entry>
typename PriorityList<Entry>::List::iterator PriorityList<Entry>::PlaceOf(const Entry* entry) {
  return std::find_if(entries_.begin(), entries_.end(), [entry](const Owned<Entry>& held) { return held.get() == entry; });
}

// The index takes the entry first: it is the one step that can fail after the room is made.
template <typename Entry>
uint32_t PriorityList<Entry>::Insert(Owned<Entry>& entry, Entry** out) {
  // On 22 the list is unchanged and the caller still owns the entry, which is moved from only
  // after both steps that can fail.
  if (!Policy::Reserve(entries_, 1)) return 22;
  try {
    index_.Add(entry->name, entry.get());
  } catch (const std::bad_alloc&) {
    return 22;
  }
  Entry* added = entries_.insert(InsertionPlace(entry->priority), std::move(entry))->get();
  if (out != nullptr) *out = added;
  return 0;
}

// Ignores priority, so Order must run after the last Append and before Insert, Replace or Take,
// whose halving search needs a sorted list.
template <typename Entry>
uint32_t PriorityList<Entry>::Append(Owned<Entry>& entry) {
  if (!Policy::Reserve(entries_, 1)) return 22;
  try {
    index_.Add(entry->name, entry.get());
  } catch (const std::bad_alloc&) {
    return 22;
  }
  entries_.push_back(std::move(entry));
  return 0;
}

// A stable sort leaves equal priorities in the order they came, as inserts would have.
template <typename Entry>
void PriorityList<Entry>::Order() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Owned<Entry>& a, const Owned<Entry>& b) { return a->priority < b->priority; });
}

// The old entry goes only once the new one is in.
template <typename Entry>
uint32_t PriorityList<Entry>::Replace(const Entry* old, Owned<Entry>& entry) {
  auto held = PlaceOf(old);
  if (held == entries_.end()) return 3;
  if ((*held)->priority == entry->priority) {
    // An equal priority keeps the old entry's exact place and allocates nothing. The old entry
    // lives until the block ends because the index key still views its name until Rebind.
    Owned<Entry> previous = std::exchange(*held, std::move(entry));
    index_.Rebind(held->get()->name, held->get());
    return 0;
  }
  // Kept as an index because Reserve may reallocate and invalidate the iterator.
  const auto oldIndex = held - entries_.begin();
  if (!Policy::Reserve(entries_, 1)) return 22;
  const auto place = InsertionPlace(entry->priority) - entries_.begin();
  Entry* added = entries_.insert(entries_.begin() + place, std::move(entry))->get();
  // An insert at or before the old entry shifts it by one. In 10, 20, 30, replacing 30 with 15
  // inserts at 1 and moves the old entry from 2 to 3; replacing 10 with 25 inserts at 2 and leaves
  // it at 0.
  const auto gone = entries_.begin() + oldIndex + (place <= oldIndex ? 1 : 0);
  Owned<Entry> previous = std::move(*gone);
  entries_.erase(gone);
  index_.Rebind(added->name, added);
  return 0;
}

template <typename Entry>
void PriorityList<Entry>::Remove(const Entry* entry) {
  const auto held = PlaceOf(entry);
  if (held == entries_.end()) return;
  // The index goes first, since erasing destroys the entry and the name its key views.
  index_.Remove(entry->name);
  entries_.erase(held);
}

template <typename Entry>
void PriorityList<Entry>::Clear() noexcept {
  index_.Clear();
  entries_.clear();
}

template <typename Entry>
bool PriorityList<Entry>::Reserve(size_t more) {
  return Policy::Reserve(entries_, more) && index_.Reserve(more);
}

template <typename Entry>
void PriorityList<Entry>::Take(PriorityList& other, Owned<Entry>& entry) noexcept {
  // Needs room from Reserve beforehand. The entry itself stays put in memory, so the moved key
  // remains valid; the other list is left with an empty slot until it is compacted.
  index_.Take(other.index_, entry->name);
  const auto place = InsertionPlace(entry->priority);
  entries_.insert(place, std::move(entry));
}

// The member definitions are visible only here, so a list of another entry type needs its own
// line.
template class PriorityList<RuleEntry>;
template class PriorityList<CategoryEntry>;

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
  // Whole categories are carried, never single rules. If the old layer has alpha with net and
  // files, plus beta, and the new one has alpha with net, then files and beta move over and the
  // old net stays behind.
  size_t carried = 0;
  for (const Owned<ProviderEntry>& previous : old.providers_) {
    ProviderEntry* fresh = FindProvider(previous->classId.c_str());
    if (fresh == nullptr) {
      ++carried;
      continue;
    }
    size_t kept = 0;
    for (const Owned<CategoryEntry>& category : previous->categories) {
      if (fresh->categories.Find(category->name.c_str()) == nullptr) ++kept;
    }
    // Failing here has moved nothing; at most some lists have gained spare room.
    if (!fresh->categories.Reserve(kept)) return 22;
  }
  if (!Reserve(providers_, carried)) return 22;

  for (Owned<ProviderEntry>& previous : old.providers_) {
    ProviderEntry* fresh = FindProvider(previous->classId.c_str());
    if (fresh == nullptr) {
      providers_.push_back(std::move(previous));
      continue;
    }
    for (Owned<CategoryEntry>& category : previous->categories) {
      // Take empties the slot without erasing it, which would upset this loop over the same list.
      if (fresh->categories.Find(category->name.c_str()) == nullptr) fresh->categories.Take(previous->categories, category);
    }
    previous->categories.Compact();
  }
  Compact(old.providers_);
  return 0;
}

}  // namespace Z::Policy
