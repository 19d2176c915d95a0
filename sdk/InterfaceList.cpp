#include "sdk/InterfaceList.h"

#include <algorithm>
#include <string_view>

namespace Z {
namespace {

// std::char_traits<char> compares as unsigned bytes, which is the order the list keeps.
template <typename Ids>
auto Find(Ids& ids, std::string_view id) {
  return std::lower_bound(ids.begin(), ids.end(), id,
                          [](const String& held, std::string_view wanted) {
                            return std::string_view(held) < wanted;
                          });
}

}  // namespace

// Inserts the id at its place in the order; 22 when there is no memory for its copy.
uint32_t InterfaceList::Add(const char* interfaceId) {
  if (interfaceId == nullptr) return 16;
  const std::string_view id(interfaceId);
  auto at = Find(ids_, id);
  if (at != ids_.end() && std::string_view(*at) == id) return 0;
  try {
    ids_.emplace(at, id);
  } catch (...) {
    return 22;
  }
  return 0;
}

// Whether the id is in the list, matched exactly.
bool InterfaceList::Contains(const char* interfaceId) const {
  if (interfaceId == nullptr) return false;
  const std::string_view id(interfaceId);
  auto at = Find(ids_, id);
  return at != ids_.end() && std::string_view(*at) == id;
}

// Takes the id out; 3 when it is not there.
uint32_t InterfaceList::Remove(const char* interfaceId) {
  if (interfaceId == nullptr) return 3;
  const std::string_view id(interfaceId);
  auto at = Find(ids_, id);
  if (at == ids_.end() || std::string_view(*at) != id) return 3;
  ids_.erase(at);
  return 0;
}

// Empties the list.
uint32_t InterfaceList::Clear() {
  ids_.clear();
  return 0;
}

// The number of ids held.
uint64_t InterfaceList::Count() const { return ids_.size(); }

// The id at a place in the byte-wise order; 3 past the end.
uint32_t InterfaceList::Get(uint64_t index, const char** out) const {
  if (index >= ids_.size()) return 3;
  if (out != nullptr) *out = ids_[index].c_str();
  return 0;
}

}  // namespace Z
