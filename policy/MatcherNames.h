#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>

#include "policy/PolicyMemory.h"

namespace Z::Policy {

// The matcher class ids of the policy store's rules, one text for each name however many
// rules hold it, so that an evaluation tells the matchers of two rules apart by address and
// never reads the texts. A name goes once no rule holds it any more. Used under the store's
// exclusive lock; the texts it hands out may be released anywhere.
class MatcherNames {
 public:
  using Name = std::shared_ptr<const String>;

  // The text of that name, made when no rule holds it. Throws std::bad_alloc.
  Name Intern(const char* name);
  size_t Count() const { return names_.size(); }

 private:
  // Drops the names no rule holds, once the table has doubled since the last sweep.
  void Sweep();

  using Table = std::map<std::string_view, Name, std::less<>, PolicyAlloc<std::pair<const std::string_view, Name>>>;
  // Keyed by a view of the text it holds.
  Table names_;
  size_t sweepAt_ = 16;
};

}  // namespace Z::Policy
