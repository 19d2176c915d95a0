#pragma once
// An ancestor property chain for the property functions: collections level by level (0 the
// process, 1 its parent, ...) behind the look-up rules of the process manager's tree, with the
// "*." and "parent." prefixes.
//
//   TestSupport::PropsChain chain(3);
//   chain.Level(1)->SetString("file.path", "C:\\Windows\\explorer.exe");
//   uint64_t context = chain.Context();   // the property function's context word
#include <cstdint>
#include <cstring>
#include <vector>

#include "process/ITree.h"
#include "values/PropsV1.h"

namespace TestSupport {

class PropsChain final : public Z::Props::ITree {
 public:
  explicit PropsChain(size_t levels) {
    for (size_t i = 0; i < levels; ++i) levels_.push_back(Z::Props::PropsV1::Create());
  }
  ~PropsChain() override {
    for (Z::Props::PropsV1* level : levels_) level->Release();
  }
  PropsChain(const PropsChain&) = delete;
  PropsChain& operator=(const PropsChain&) = delete;

  Z::Props::PropsV1* Level(size_t i) { return levels_[i]; }
  uint64_t Context() { return reinterpret_cast<uintptr_t>(static_cast<Z::Props::ITree*>(this)); }

  Z::Props::IProp* Find(const char* name) override {
    if (levels_.empty()) return nullptr;
    const bool upward = name[0] == '*';
    if (upward) {
      if (name[1] != '.') return nullptr;
      name += 2;
    }
    size_t level = 0;
    while (*name != '\0' && level < levels_.size() && std::strncmp(name, "parent", 6) == 0) {
      if (name[6] != '.') return nullptr;
      name += 7;
      ++level;
    }
    if (*name == '\0' || level >= levels_.size()) return nullptr;
    if (!upward) return levels_[level]->GetProp(name, nullptr);
    for (; level < levels_.size(); ++level) {
      if (Z::Props::IProp* prop = levels_[level]->GetProp(name, nullptr)) return prop;
    }
    return nullptr;
  }
  uint64_t Count() override { return levels_.size(); }
  Z::Props::IProps* At(uint64_t level) override { return level < levels_.size() ? levels_[level] : nullptr; }

 private:
  std::vector<Z::Props::PropsV1*> levels_;
};

}  // namespace TestSupport
