#pragma once
#include <cstdint>

#include "platform/Synchronization.h"
#include "policy/PolicyMemory.h"
#include "policy/RulesCollection.h"
#include "process/IAllRules.h"
#include "sdk/Object.h"

namespace Z::Paths {
class IShortNames;
}  // namespace Z::Paths

namespace Z::Process {

// The rules that apply to one process or loaded image, in five layers, and the place from which
// they reach their rule providers: an inner object of the image, built empty and attached once
// to the object manager and the image. The policy store copies its matching rules in as shared
// rules; the trust-level manager, a replay or a host load a layer from a rules document or add
// single rules of the process's own.
//
// Callers come at once from hub threads (evaluation and re-application), driver threads (the
// allow/deny decisions), the trust-level manager and the host, so every operation, Apply and
// the document operations included, holds the store's own recursive lock; a provider call-back
// may read the store again on its thread. The lock is the innermost of the kit: under it the
// store takes no process-record lock and calls no policy-store operation, and provider
// call-backs made under it must do neither, nor change the store's layers during Apply (the walk
// holds places in them). File reads and writes happen outside it.
//
// Statuses: 0; 3 a layer number above 4, a layer that could not be made, a provider, category
// or rule that is not there, or (data forms) a provider that is not found or no rule provider;
// 16 a null name; 22 out of memory; 33 a duplicate; else a provider's or a value copy's status.
class AllRules final : public Object<AllRules, IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Process.AllRules";

  static IObject* Create(IObject* outer) { return Make(outer); }

  uint32_t Attach(IObjectManager* manager, IObject* owner) override;
  IObjectManager* GetObjectManager() override;
  IObject* GetOwnerObject() override;
  uint32_t SetRulesDumpMode(uint32_t mode) override;
  uint32_t GetRulesDumpMode() override;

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
  uint64_t CountRules() override;

  // A document that fails to parse, or to merge for want of memory, leaves the layer as it
  // was. A save builds the whole text before it touches the file and replaces it through the
  // kit's one save path, so a failing save (a bad layer gives 3) keeps the file saved before.
  uint32_t LoadFromFile(uint32_t layer, const WChar* path) override;
  uint32_t LoadFromFile(uint32_t layer, const char* path) override;
  uint32_t SetRules(uint32_t layer, const IValue* document) override;
  uint32_t SaveToFile(uint32_t layer, const WChar* path) override;
  uint32_t SaveToFile(uint32_t layer, const char* path) override;
  uint32_t ToValue(uint32_t layer, IValue* target) override;
  uint32_t GetRules(uint32_t layer, IValue** out) override;

 private:
  friend class Object<AllRules, IAllRules>;

  AllRules();
  ~AllRules() override;

  // The layer of that number, null above 4 or when it could not be made.
  RulesLayer* Layer(uint32_t layer) const;
  // Reads the process's pid and path from the owner's properties while neither is known.
  void LearnProcess();
  // Tells the provider that a rule was added; it is not kept from the store when absent.
  void Announce(uint32_t layer, const char* provider, const char* category, const char* rule, uint32_t mode,
                IValue* data, IObject* ruleData, int64_t priority);
  // The provider's rule data for a rule of the data forms, with one reference.
  uint32_t ParseData(uint32_t layer, const char* provider, const char* category, const char* plugin,
                     const char* rule, uint32_t mode, IValue* data, int64_t priority, IObject** ruleData);
  // Whether this Apply writes the five layers to the log.
  bool DumpWanted();
  void DumpRules();
  template <typename Path>
  uint32_t Load(uint32_t layer, Path path);
  template <typename Path>
  uint32_t Save(uint32_t layer, Path path);

  Platform::CRITICAL_SECTION lock_;
  IObjectManager* manager_ = nullptr;
  IObject* owner_ = nullptr;
  // The five layers, usually together in one block of the POLICY heap; without memory for it
  // each in a block of its own, and one that cannot be had stays missing (null).
  RulesLayer* layers_[kLayerCount] = {};
  void* layerBlock_ = nullptr;
  // Known for log lines only.
  uint32_t pid_ = 0;
  Policy::String path_;
  uint32_t dumpMode_ = 0;
  Paths::IShortNames* shortNames_ = nullptr;
};

}  // namespace Z::Process
