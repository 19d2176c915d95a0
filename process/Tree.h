#pragma once
#include <cstdint>
#include <vector>

#include "process/ITree.h"
#include "sdk/STLAlloc.h"

namespace Z::Process {
class IReader;
}  // namespace Z::Process

namespace Z::Props {

// The props of a process and its ancestors behind the "parent." and "*." look-up. Levels hold
// no reference: the tree's owner keeps them alive, by the object itself for level 0 and by the
// records it holds locked for the others. At most 255 levels; further ancestors are left out.
class Tree final : public ITree {
 public:
  static constexpr uint64_t kCapacity = 256;

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  IProp* Find(const char* name) override;
  uint64_t Count() override { return count_; }
  IProps* At(uint64_t level) override { return level < count_ ? levels_[level] : nullptr; }

  // Adds the next level; false (nothing added) once the tree is full.
  bool Append(IProps* props);
  // Room for `count` held records, so that holding them cannot fail; false when memory runs
  // out.
  bool Reserve(size_t count);
  // Keeps a record locked for the tree's owner, who gives it back with the tree. False when
  // memory runs out (the record is not kept).
  bool Hold(Process::IReader* record);
  // The records held, in the order they were given.
  const auto& Held() const { return held_; }

 private:
  // Only the first `count_` are set.
  IProps* levels_[kCapacity];
  uint64_t count_ = 0;
  std::vector<Process::IReader*, ZMem::STLAlloc<Process::IReader*, ZMem::kProcess>> held_;
};

}  // namespace Z::Props
