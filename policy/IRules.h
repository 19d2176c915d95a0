#pragma once
#include <cstdint>

#include "cx/WChar.h"
#include "policy/RuleMode.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Policy {

// The operations of one layer of the policy store, as its layer facade offers them: the store's
// operations with the facade's layer and default process matcher filled in. No id and no
// reference count of its own: it is reached through one of the five layer interfaces
// (policy/ILayerRules.h). Every operation answers the store's status, or 18 while the facade
// is not attached. Names are UTF-8; the store keeps deep copies of the values it is given.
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
  // The process match is {"expr": expression}; 33 for a rule of that name unless `replace`.
  // `mode` is a RuleMode.
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, const char* expression, IValue* data, int64_t priority, bool replace,
                           int64_t categoryPriority) = 0;
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, IValue* processMatch, IValue* data, int64_t priority, bool replace,
                           int64_t categoryPriority) = 0;
  virtual uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                               uint32_t mode, IValue* processMatch, IValue* data, int64_t priority,
                               bool addIfMissing) = 0;
  virtual uint32_t ReplaceRule(const char* provider, const char* category, const char* plugin, const char* rule,
                               uint32_t mode, const char* expression, IValue* data, int64_t priority,
                               bool addIfMissing) = 0;
  virtual uint32_t RemoveRule(const char* provider, const char* category, const char* rule) = 0;
  virtual uint32_t ClearCategory(const char* provider, const char* category) = 0;
  virtual uint32_t LoadFromFile(const WChar* path) = 0;
  virtual uint32_t LoadFromFile(const char* path) = 0;
  virtual uint32_t SetRules(const IValue* document) = 0;
  virtual uint32_t SaveToFile(const WChar* path) = 0;
  virtual uint32_t SaveToFile(const char* path) = 0;
  virtual uint32_t GetRules(IValue** out) = 0;
  // Applies the whole policy, all five layers.
  virtual uint32_t ApplyRules(bool apply, bool passOn) = 0;
  // Logs the layer; each filter may be null.
  virtual uint32_t Dump(const char* provider, const char* plugin) = 0;
};

}  // namespace Z::Policy
