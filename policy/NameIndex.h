#pragma once
// The entries of one list by name, so that finding one does not scan a list that may hold
// thousands. The entries own the names the index points into: an entry is in the index
// exactly as long as it is in its list.
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "policy/PolicyMemory.h"

namespace Z::Policy {

template <typename Entry>
class NameIndex {
 public:
  Entry* Find(std::string_view name) const {
    const auto found = entries_.find(name);
    return found != entries_.end() ? found->second : nullptr;
  }
  // For a name the index does not hold. Throws std::bad_alloc, leaving the index as it was.
  void Add(std::string_view name, Entry* entry) { entries_.emplace(name, entry); }
  // Another entry of the same name takes the place of the one the index holds; allocates
  // nothing.
  void Rebind(std::string_view name, Entry* entry) noexcept {
    auto node = entries_.extract(name);
    if (node.empty()) return;
    node.key() = name;
    node.mapped() = entry;
    entries_.insert(std::move(node));
  }
  void Remove(std::string_view name) noexcept { entries_.erase(name); }
  void Clear() noexcept { entries_.clear(); }
  // Room for `more` entries moved in with Take, so that those neither allocate nor fail;
  // false without memory.
  bool Reserve(size_t more) noexcept {
    try {
      entries_.reserve(entries_.size() + more);
      return true;
    } catch (...) {
      return false;
    }
  }
  // Moves the entry of that name over from another index.
  void Take(NameIndex& other, std::string_view name) noexcept {
    auto node = other.entries_.extract(name);
    if (!node.empty()) entries_.insert(std::move(node));
  }

 private:
  using Map = std::unordered_map<std::string_view, Entry*, std::hash<std::string_view>, std::equal_to<>,
                                 PolicyAlloc<std::pair<const std::string_view, Entry*>>>;
  Map entries_;
};

}  // namespace Z::Policy
