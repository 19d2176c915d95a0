#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "policy/RuleMode.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// One layer of the policy, as its layer facade offers it: the policy store's operations with
// the facade's layer number and, wherever rules are stored, the layer's default process matcher
// (used for every rule whose process match names no string "matcher"). No id and no reference
// count of its own: it is reached through one of the five layer interfaces. Every operation
// answers 18 while the facade holds no store, else the store's status.
class IRules {
 public:
  virtual ~IRules() = default;

  virtual uint32_t AddProvider(const char* provider) = 0;
  virtual uint32_t RemoveProvider(const char* provider) = 0;
  virtual uint32_t ClearLayer() = 0;
  virtual uint32_t AddCategory(const char* provider, const char* category, const char* plugin,
                               int64_t priority) = 0;
  virtual uint32_t RemoveCategory(const char* provider, const char* category) = 0;
  virtual uint32_t ClearProvider(const char* provider) = 0;
  // The first form matches with {"expr": expression}; 33 for a rule of that name unless
  // `replace`. `mode` is a RuleMode.
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, const char* expression, const IValue* data, int64_t priority,
                           bool replace, int64_t categoryPriority) = 0;
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, const IValue* processMatch, const IValue* data, int64_t priority,
                           bool replace, int64_t categoryPriority) = 0;
  // The value form comes first here.
  virtual uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                               uint32_t mode, const IValue* processMatch, const IValue* data, int64_t priority,
                               bool addIfMissing) = 0;
  virtual uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                               uint32_t mode, const char* expression, const IValue* data, int64_t priority,
                               bool addIfMissing) = 0;
  virtual uint32_t RemoveRule(const char* provider, const char* category, const char* rule) = 0;
  virtual uint32_t ClearCategory(const char* provider, const char* category) = 0;
  virtual uint32_t LoadFromFile(const WChar* path) = 0;
  virtual uint32_t LoadFromFile(const char* path) = 0;
  virtual uint32_t SetRules(const IValue* document) = 0;
  virtual uint32_t SaveToFile(const WChar* path) = 0;
  virtual uint32_t SaveToFile(const char* path) = 0;
  virtual uint32_t GetRules(IValue** out) = 0;
  // Applies the whole policy, all five layers, not only this one.
  virtual uint32_t ApplyRules(bool apply, bool passOn) = 0;
  virtual uint32_t Dump(const char* provider, const char* plugin) = 0;
};

}  // namespace Z::Policy
