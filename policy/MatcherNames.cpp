#include "policy/MatcherNames.h"

#include <algorithm>

namespace Z::Policy {

MatcherNames::Name MatcherNames::Intern(const char* name) {
  const std::string_view text(name != nullptr ? name : "");
  if (const auto found = names_.find(text); found != names_.end()) return found->second;
  Sweep();
  Name made = std::allocate_shared<String>(PolicyAlloc<String>(), text.data(), text.size());
  names_.emplace(std::string_view(*made), made);
  return made;
}

// Only the table holds a name whose count is 1, and nobody can take it without the store's
// exclusive lock, which the caller holds.
void MatcherNames::Sweep() {
  if (names_.size() < sweepAt_) return;
  std::erase_if(names_, [](const auto& entry) { return entry.second.use_count() == 1; });
  sweepAt_ = std::max<size_t>(16, 2 * names_.size());
}

}  // namespace Z::Policy
