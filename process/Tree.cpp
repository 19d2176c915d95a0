#include "process/Tree.h"

#include <cstring>
#include <new>

#include "values/IProps.h"

namespace Z::Props {

// "*." searches upward; each "parent." moves one level up. "parent" must be followed by a dot,
// so that "parent_pid" and "parent_puid" never reach a level through the tree.
IProp* Tree::Find(const char* name) {
  if (count_ == 0 || name == nullptr) return nullptr;
  const bool upward = name[0] == '*';
  if (upward) {
    if (name[1] != '.') return nullptr;
    name += 2;
  }
  uint64_t level = 0;
  while (name[0] != '\0' && level < count_ && std::strncmp(name, "parent", 6) == 0) {
    if (name[6] != '.') return nullptr;
    name += 7;
    ++level;
  }
  if (name[0] == '\0' || level >= count_) return nullptr;
  if (!upward) return levels_[level]->GetProp(name, nullptr);
  for (; level < count_; ++level) {
    if (IProp* prop = levels_[level]->GetProp(name, nullptr)) return prop;
  }
  return nullptr;
}

bool Tree::Append(IProps* props) {
  if (count_ + 1 >= kCapacity) return false;
  levels_[count_++] = props;
  return true;
}

bool Tree::Reserve(size_t count) {
  try {
    held_.reserve(held_.size() + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool Tree::Hold(Process::IReader* record) {
  try {
    held_.push_back(record);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace Z::Props
