#pragma once
// A stand-in for the rule store of one process or image: five layers kept as the real store
// keeps them (policy/RulesCollection.h) and applied through the real rule walk, so a provider
// meets the walk's calls, statuses and log lines as it does in a process. Only what a walk
// needs is built: adding and removing rules with their parsed rule data, Apply and counting;
// everything else answers 20. One lock serialises it, as the real store's does.
//
//   auto* process = TestSupport::WalkedRuleStore::Make(nullptr);
//   process->Attach(manager, process);
//   process->AddRule(3, "Z.Process.WBList", "cat", "plug", "r1", 2, data, ruleData, 0, false, true, 0);
//   list->OnProcessStart(nullptr, process, true, &mode, ...);
#include <atomic>
#include <cstdint>
#include <mutex>

#include "policy/RuleWalk.h"
#include "policy/RulesCollection.h"
#include "process/IAllRules.h"
#include "sdk/Object.h"

namespace TestSupport {

class WalkedRuleStore final : public Z::Object<WalkedRuleStore, Z::Process::IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Test.WalkedRuleStore";
  static constexpr uint32_t kNotBuilt = 20;

  // How often Apply ran.
  std::atomic<int> applies{0};

  uint32_t Attach(Z::IObjectManager* manager, Z::IObject* owner) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    manager_ = manager;
    owner_ = owner;
    return 0;
  }
  Z::IObjectManager* GetObjectManager() override { return manager_; }
  Z::IObject* GetOwnerObject() override { return owner_; }
  uint32_t SetRulesDumpMode(uint32_t) override { return kNotBuilt; }
  uint32_t GetRulesDumpMode() override { return 0; }

  uint32_t AddProvider(uint32_t, const char*) override { return kNotBuilt; }
  uint32_t RemoveProvider(uint32_t, const char*, bool) override { return kNotBuilt; }
  uint32_t ClearLayer(uint32_t layer, bool keep) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return layer < kLayerCount ? layers_[layer].Clear(keep) : 3;
  }
  uint32_t AddCategory(uint32_t, const char*, const char*, const char*, int64_t) override { return kNotBuilt; }
  uint32_t RemoveCategory(uint32_t, const char*, const char*, bool) override { return kNotBuilt; }
  uint32_t ClearProvider(uint32_t, const char*, bool) override { return kNotBuilt; }
  uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin, const char* rule,
                   uint32_t mode, Z::IValue* data, Z::IObject* ruleData, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (layer >= kLayerCount) return 3;
    return layers_[layer].AddRule(provider, category, plugin, rule, mode, data, ruleData, priority, replace, shared,
                                  categoryPriority);
  }
  uint32_t AddRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, int64_t, bool,
                   bool, int64_t) override {
    return kNotBuilt;
  }
  uint32_t AddOrReplaceRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*,
                            Z::IObject*, int64_t, bool, bool) override {
    return kNotBuilt;
  }
  uint32_t AddOrReplaceRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*,
                            int64_t, bool, bool) override {
    return kNotBuilt;
  }
  uint32_t RemoveRule(uint32_t layer, const char* provider, const char* category, const char* rule,
                      bool keep) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return layer < kLayerCount ? layers_[layer].RemoveRule(provider, category, rule, keep) : 3;
  }
  uint32_t ClearCategory(uint32_t, const char*, const char*, bool) override { return kNotBuilt; }
  uint32_t Apply(const char* provider, void* request, bool) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++applies;
    Z::Policy::RuleWalk walk(manager_, owner_, request);
    for (uint32_t layer = 0; layer < kLayerCount; ++layer) walk.WalkLayer(layer, layers_[layer], provider);
    walk.Finish();
    return 0;
  }
  uint32_t ApplyAll(bool flag) override { return Apply(nullptr, nullptr, flag); }
  uint32_t ApplyAllAndWriteShortNames(uint32_t, bool flag) override { return ApplyAll(flag); }
  uint64_t CountRules() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t count = 0;
    for (const Z::Process::RulesLayer& layer : layers_) count += layer.CountRules();
    return count;
  }

  uint32_t LoadFromFile(uint32_t, const Z::WChar*) override { return kNotBuilt; }
  uint32_t LoadFromFile(uint32_t, const char*) override { return kNotBuilt; }
  uint32_t SetRules(uint32_t, const Z::IValue*) override { return kNotBuilt; }
  uint32_t SaveToFile(uint32_t, const Z::WChar*) override { return kNotBuilt; }
  uint32_t SaveToFile(uint32_t, const char*) override { return kNotBuilt; }
  uint32_t ToValue(uint32_t, Z::IValue*) override { return kNotBuilt; }
  uint32_t GetRules(uint32_t, Z::IValue**) override { return kNotBuilt; }

 private:
  friend class Z::Object<WalkedRuleStore, Z::Process::IAllRules>;
  WalkedRuleStore() = default;
  ~WalkedRuleStore() override {
    for (Z::Process::RulesLayer& layer : layers_) layer.Clear(false);
  }

  std::recursive_mutex mutex_;
  Z::IObjectManager* manager_ = nullptr;
  Z::IObject* owner_ = nullptr;
  Z::Process::RulesLayer layers_[kLayerCount];
};

}  // namespace TestSupport
