#pragma once
#include <cstdint>

namespace Z::Props {

class IProp;
class IProps;

// The property collections of a process and of its ancestors, level by level: level 0 is the
// process (or image) itself, level 1 its parent, and so on. A plain abstract class: no
// interface id, no reference count; its owner keeps the levels alive while it lives.
class ITree {
 public:
  virtual ~ITree() = default;

  // The property a name selects, or null. A leading "*." searches upward from the selected
  // level until one has the property; then each leading "parent." moves one level up from
  // level 0 (a plain "parent_pid" is never found); the rest is the property's own name. Null
  // when nothing is left of the name or the level lies past the chain.
  virtual IProp* Find(const char* name) = 0;
  // The number of levels, the process itself included.
  virtual uint64_t Count() = 0;
  // The collection of a level; null from Count on.
  virtual IProps* At(uint64_t level) = 0;
};

}  // namespace Z::Props
