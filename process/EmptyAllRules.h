#pragma once
#include <cstdint>

#include "process/IAllRules.h"
#include "sdk/Object.h"

namespace Z::Process {

// Stand-in for a process's rule store until the real one exists: it keeps no rules and answers
// as a store whose five layers are empty. Look-ups and removals find nothing (3), clearing and
// applying succeed with nothing to do, counting gives 0; what would store rules or read or
// write a rules document answers 20. It carries the store's class id, so the image links its
// facades to it as it will to the real store.
class EmptyAllRules final : public Object<EmptyAllRules, IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Process.AllRules";
  static constexpr uint32_t kNotImplemented = 20;

  static IObject* Create(IObject* outer) { return Make(outer); }

  uint32_t Attach(IObjectManager* manager, IObject* owner) override;
  IObjectManager* GetObjectManager() override { return manager_; }
  IObject* GetOwnerObject() override { return owner_; }
  uint32_t SetRulesDumpMode(uint32_t mode) override;
  uint32_t GetRulesDumpMode() override { return dumpMode_; }

  uint32_t AddProvider(uint32_t layer, const char* provider) override;
  uint32_t RemoveProvider(uint32_t layer, const char* provider, bool keep) override;
  uint32_t ClearLayer(uint32_t layer, bool keep) override;
  uint32_t AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                       int64_t priority) override;
  uint32_t RemoveCategory(uint32_t layer, const char* provider, const char* category, bool keep) override;
  uint32_t ClearProvider(uint32_t layer, const char* provider, bool keep) override;
  uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                   const char* rule, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                   bool replace, bool shared, int64_t categoryPriority) override;
  uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                   const char* rule, uint32_t mode, IValue* data, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority) override;
  uint32_t AddOrReplaceRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                            const char* rule, uint32_t mode, IValue* data, IObject* ruleData, int64_t priority,
                            bool addIfMissing, bool shared) override;
  uint32_t AddOrReplaceRule(uint32_t layer, const char* provider, const char* category, const char* plugin,
                            const char* rule, uint32_t mode, IValue* data, int64_t priority, bool addIfMissing,
                            bool shared) override;
  uint32_t RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule,
                      bool keep) override;
  uint32_t ClearCategory(uint32_t layer, const char* provider, const char* category, bool keep) override;
  uint32_t Apply(const char* provider, void* request, bool flag) override;
  uint32_t ApplyAll(bool flag) override;
  uint32_t ApplyAllAndWriteShortNames(uint32_t layer, bool flag) override;
  uint64_t CountRules() override { return 0; }

  uint32_t LoadFromFile(uint32_t layer, const WChar* path) override;
  uint32_t LoadFromFile(uint32_t layer, const char* path) override;
  uint32_t SetRules(uint32_t layer, const IValue* document) override;
  uint32_t SaveToFile(uint32_t layer, const WChar* path) override;
  uint32_t SaveToFile(uint32_t layer, const char* path) override;
  uint32_t ToValue(uint32_t layer, IValue* target) override;
  uint32_t GetRules(uint32_t layer, IValue** out) override;

 private:
  friend class Object<EmptyAllRules, IAllRules>;

  EmptyAllRules() = default;
  ~EmptyAllRules() override = default;

  IObjectManager* manager_ = nullptr;
  IObject* owner_ = nullptr;
  uint32_t dumpMode_ = 0;
};

}  // namespace Z::Process
