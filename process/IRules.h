#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Process {

// The operations of one rule layer of a process, as its layer facade offers them: those of
// IAllRules without the layer number, removals never sparing shared rules. No id and no
// reference count of its own: it is reached through one of the five layer interfaces.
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
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, IValue* data, IObject* ruleData, int64_t priority, bool replace,
                           bool shared, int64_t categoryPriority) = 0;
  virtual uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule,
                           uint32_t mode, IValue* data, int64_t priority, bool replace, bool shared,
                           int64_t categoryPriority) = 0;
  virtual uint32_t AddOrReplaceRule(const char* provider, const char* category, const char* plugin,
                                    const char* rule, uint32_t mode, IValue* data, IObject* ruleData,
                                    int64_t priority, bool addIfMissing, bool shared) = 0;
  virtual uint32_t AddOrReplaceRule(const char* provider, const char* category, const char* plugin,
                                    const char* rule, uint32_t mode, IValue* data, int64_t priority,
                                    bool addIfMissing, bool shared) = 0;
  virtual uint32_t RemoveRule(const char* provider, const char* category, const char* rule) = 0;
  virtual uint32_t ClearCategory(const char* provider, const char* category) = 0;
  virtual uint32_t LoadFromFile(const WChar* path) = 0;
  virtual uint32_t LoadFromFile(const char* path) = 0;
  virtual uint32_t SetRules(const IValue* document) = 0;
  virtual uint32_t SaveToFile(const WChar* path) = 0;
  virtual uint32_t SaveToFile(const char* path) = 0;
  virtual uint32_t GetRules(IValue** out) = 0;
  // Applies all five layers of the process, not only this one, then writes the short names.
  virtual uint32_t Apply(bool flag) = 0;
};

}  // namespace Z::Process
