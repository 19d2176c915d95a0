#pragma once
#include <cstdint>

#include "cx/WideString.h"
#include "sdk/IInterface.h"
#include "sdk/IObjectFwd.h"

namespace Z {
class IValue;
}  // namespace Z

namespace Z::Process {

// The rule layers of one process (or loaded image), held inside its image object, and the
// place from which they reach their rule providers. Layers: 0 high priority, 1 persistent,
// 2 SDK, 3 integrator, 4 low priority; any other number gives 3. Names are UTF-8 texts
// compared byte for byte; `keep` spares the rules that were added for the process alone
// (not shared with the policy store).
class IAllRules : public IInterface {
 public:
  static constexpr const char* kInterfaceId = "Z.Process.IAllRules";
  const char* GetInterfaceId() const override { return kInterfaceId; }

  static constexpr uint32_t kLayerCount = 5;

  // Binds the store to the object manager (through which providers are found) and to the
  // process's object (the first argument of every provider call). Neither is counted.
  virtual uint32_t Attach(IObjectManager* manager, IObject* owner) = 0;
  virtual IObjectManager* GetObjectManager() = 0;
  // The process's object given to Attach. Named apart from IObject::GetOwner, which answers the
  // object manager.
  virtual IObject* GetOwnerObject() = 0;
  // 0 defers to the process manager's mode; 2 writes the rules to the log when applied.
  virtual uint32_t SetRulesDumpMode(uint32_t mode) = 0;
  virtual uint32_t GetRulesDumpMode() = 0;

  virtual uint32_t AddProvider(uint32_t layer, const char* provider) = 0;
  virtual uint32_t RemoveProvider(uint32_t layer, const char* provider, bool keep) = 0;
  virtual uint32_t ClearLayer(uint32_t layer, bool keep) = 0;
  virtual uint32_t AddCategory(uint32_t layer, const char* provider, const char* category,
                               const char* plugin, int64_t priority) = 0;
  virtual uint32_t RemoveCategory(uint32_t layer, const char* provider, const char* category, bool keep) = 0;
  virtual uint32_t ClearProvider(uint32_t layer, const char* provider, bool keep) = 0;
  // With the provider's parsed rule data, or (second form) letting the provider parse `data`.
  virtual uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                           const char* rule, uint32_t mode, IValue* data, IObject* ruleData,
                           int64_t priority, bool replace, bool shared, int64_t categoryPriority) = 0;
  virtual uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                           const char* rule, uint32_t mode, IValue* data, int64_t priority, bool replace,
                           bool shared, int64_t categoryPriority) = 0;
  virtual uint32_t AddOrReplaceRule(uint32_t layer, const char* provider, const char* category,
                                    const char* plugin, const char* rule, uint32_t mode, IValue* data,
                                    IObject* ruleData, int64_t priority, bool addIfMissing, bool shared) = 0;
  virtual uint32_t AddOrReplaceRule(uint32_t layer, const char* provider, const char* category,
                                    const char* plugin, const char* rule, uint32_t mode, IValue* data,
                                    int64_t priority, bool addIfMissing, bool shared) = 0;
  virtual uint32_t RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule,
                              bool keep) = 0;
  virtual uint32_t ClearCategory(uint32_t layer, const char* provider, const char* category, bool keep) = 0;
  // Walks the layers, 0 first, through their providers (one provider only when named); the
  // request goes to each provider's begin call. Always 0.
  virtual uint32_t Apply(const char* provider, void* request, bool flag) = 0;
  virtual uint32_t ApplyAll(bool flag) = 0;
  virtual uint32_t ApplyAllAndWriteShortNames(uint32_t layer, bool flag) = 0;
  // Rules in all five layers.
  virtual uint64_t CountRules() = 0;

  // A layer as a per-process rules document.
  virtual uint32_t LoadFromFile(uint32_t layer, const WChar* path) = 0;
  virtual uint32_t LoadFromFile(uint32_t layer, const char* path) = 0;
  virtual uint32_t SetRules(uint32_t layer, const IValue* document) = 0;
  virtual uint32_t SaveToFile(uint32_t layer, const WChar* path) = 0;
  virtual uint32_t SaveToFile(uint32_t layer, const char* path) = 0;
  virtual uint32_t ToValue(uint32_t layer, IValue* target) = 0;
  // A new value holding the document, with one reference the caller releases.
  virtual uint32_t GetRules(uint32_t layer, IValue** out) = 0;
};

}  // namespace Z::Process
