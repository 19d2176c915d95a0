#pragma once
// A process object for the tests of the policy store's evaluation: it offers a process's rule
// store ("Z.Process.IAllRules") that writes down what it is asked, and a property collection
// ("Z.Props.Props", an inner object), as an image object does.
//
//   auto* process = TestSupport::RecordingProcessRules::Make(nullptr);
//   store->EvaluateProcess(true, process, &chain, true, false);
//   EXPECT_EQ(process->Trail(), (std::vector<std::string>{"ClearLayer 0 keep", ...}));
//
// Trail texts: "ClearLayer <layer> keep", "AddProvider <layer> <provider>", "AddCategory <layer>
// <provider> <category> <plugin> <priority>", "AddRule <layer> <provider> <category> <rule>",
// "ApplyAll". Every copied rule is also kept whole in Rules(). Operations that are not recorded
// answer 20. With `countOnly` set (for benchmarks) the calls are only counted.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "process/IAllRules.h"
#include "sdk/Object.h"
#include "values/PropsV1.h"

namespace TestSupport {

// One rule as the policy store handed it over.
struct CopiedRule {
  uint32_t layer = 0;
  std::string provider;
  std::string category;
  std::string plugin;
  std::string rule;
  uint32_t mode = 0;
  Z::IValue* data = nullptr;
  Z::IObject* ruleData = nullptr;
  int64_t priority = 0;
  bool replace = false;
  bool shared = false;
  int64_t categoryPriority = 0;
};

class RecordingProcessRules final : public Z::Object<RecordingProcessRules, Z::Process::IAllRules> {
 public:
  static constexpr const char* kClassId = "Z.Test.Process";

  std::vector<std::string> Trail() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trail_;
  }
  std::vector<CopiedRule> Rules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    trail_.clear();
    rules_.clear();
  }
  // Adds a line of the test's own to the trail.
  uint32_t Note(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    trail_.push_back(std::move(text));
    return 0;
  }
  bool countOnly = false;
  // With `noteSetRules`, SetRules notes "SetRules <layer>" and answers that layer's entry.
  bool noteSetRules = false;
  uint32_t setRulesAnswer[kLayerCount] = {};
  std::atomic<uint64_t> counted{0};

  // The process's own properties (the inner collection).
  Z::Props::PropsV1* Props() const { return props_; }

  uint32_t Attach(Z::IObjectManager*, Z::IObject*) override { return 20; }
  Z::IObjectManager* GetObjectManager() override { return nullptr; }
  Z::IObject* GetOwnerObject() override { return nullptr; }
  uint32_t SetRulesDumpMode(uint32_t) override { return 20; }
  uint32_t GetRulesDumpMode() override { return 0; }

  uint32_t AddProvider(uint32_t layer, const char* provider) override {
    if (countOnly) return Count();
    return Note("AddProvider " + std::to_string(layer) + " " + provider);
  }
  uint32_t RemoveProvider(uint32_t, const char*, bool) override { return 20; }
  uint32_t ClearLayer(uint32_t layer, bool keep) override {
    if (countOnly) return Count();
    return Note("ClearLayer " + std::to_string(layer) + (keep ? " keep" : ""));
  }
  uint32_t AddCategory(uint32_t layer, const char* provider, const char* category, const char* plugin,
                       int64_t priority) override {
    if (countOnly) return Count();
    return Note("AddCategory " + std::to_string(layer) + " " + provider + " " + category + " " + plugin + " " +
                std::to_string(priority));
  }
  uint32_t RemoveCategory(uint32_t, const char*, const char*, bool) override { return 20; }
  uint32_t ClearProvider(uint32_t, const char*, bool) override { return 20; }
  uint32_t AddRule(uint32_t layer, const char* provider, const char* category, const char* plugin, const char* rule,
                   uint32_t mode, Z::IValue* data, Z::IObject* ruleData, int64_t priority, bool replace, bool shared,
                   int64_t categoryPriority) override {
    if (countOnly) return Count();
    std::lock_guard<std::mutex> lock(mutex_);
    trail_.push_back("AddRule " + std::to_string(layer) + " " + provider + " " + category + " " + rule);
    rules_.push_back(CopiedRule{layer, provider, category, plugin, rule, mode, data, ruleData, priority, replace,
                                shared, categoryPriority});
    return 0;
  }
  uint32_t AddRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, int64_t, bool,
                   bool, int64_t) override {
    return 20;
  }
  uint32_t AddOrReplaceRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*,
                            Z::IObject*, int64_t, bool, bool) override {
    return 20;
  }
  uint32_t AddOrReplaceRule(uint32_t, const char*, const char*, const char*, const char*, uint32_t, Z::IValue*, int64_t,
                            bool, bool) override {
    return 20;
  }
  uint32_t RemoveRule(uint32_t, const char*, const char*, const char*, bool) override { return 20; }
  uint32_t ClearCategory(uint32_t, const char*, const char*, bool) override { return 20; }
  uint32_t Apply(const char*, void*, bool) override { return 20; }
  uint32_t ApplyAll(bool) override { return countOnly ? Count() : Note("ApplyAll"); }
  uint32_t ApplyAllAndWriteShortNames(uint32_t, bool) override { return 20; }
  uint64_t CountRules() override { return 0; }
  uint32_t LoadFromFile(uint32_t, const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(uint32_t, const char*) override { return 20; }
  uint32_t SetRules(uint32_t layer, const Z::IValue*) override {
    if (!noteSetRules) return 20;
    Note("SetRules " + std::to_string(layer));
    return layer < kLayerCount ? setRulesAnswer[layer] : 0;
  }
  uint32_t SaveToFile(uint32_t, const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(uint32_t, const char*) override { return 20; }
  uint32_t ToValue(uint32_t, Z::IValue*) override { return 20; }
  uint32_t GetRules(uint32_t, Z::IValue**) override { return 20; }

 private:
  friend class Z::Object<RecordingProcessRules, Z::Process::IAllRules>;
  RecordingProcessRules() { props_ = static_cast<Z::Props::PropsV1*>(Aggregate(&Z::Props::PropsV1::Factory)); }
  ~RecordingProcessRules() override = default;

  uint32_t Count() {
    counted.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> trail_;
  std::vector<CopiedRule> rules_;
  Z::Props::PropsV1* props_ = nullptr;
};

}  // namespace TestSupport
