#pragma once
// The SDK layer of the policy store as the components that add internal rules see it: it keeps
// each rule added in the expression form, with a copy of its data, notes each removal
// ("provider/category/rule"), and answers what a test chooses; the other operations answer 20.
//
//   auto* rules = TestSupport::FakeSDKRules::Make(nullptr);
//   manager->AddObject(rules);
//   ... the component's PostStart ...
//   EXPECT_EQ(rules->Added()[0].rule, "env_change");
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "policy/ILayerRules.h"
#include "sdk/Object.h"
#include "values/Value.h"

namespace TestSupport {

class FakeSDKRules final : public Z::Object<FakeSDKRules, Z::Policy::ISDKRules> {
 public:
  static constexpr const char* kClassId = "Z.Test.SDKRules";

  struct Rule {
    std::string provider, category, plugin, rule, expression;
    uint32_t mode = 0;
    int64_t priority = 0;
    bool replace = false;
    int64_t categoryPriority = 0;
    Z::IValue* data = nullptr;  // a copy, the fake's own
  };

  ~FakeSDKRules() override {
    for (Rule& rule : added_) {
      if (rule.data != nullptr) rule.data->Release();
    }
  }

  // What AddRule answers from now on (after it kept the rule).
  void Answer(uint32_t status) { answer_ = status; }
  // What RemoveRule answers from now on (after it noted the removal).
  void AnswerRemoval(uint32_t status) { removalAnswer_ = status; }
  const std::vector<Rule>& Added() const { return added_; }
  // The number of rules added so far, for threads that add meanwhile.
  size_t AddedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_.size();
  }
  std::vector<std::string> Removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

  uint32_t AddRule(const char* provider, const char* category, const char* plugin, const char* rule, uint32_t mode,
                   const char* expression, const Z::IValue* data, int64_t priority, bool replace,
                   int64_t categoryPriority) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Rule kept{provider, category, plugin, rule, expression, mode, priority, replace, categoryPriority, nullptr};
    kept.data = Z::Value::New();
    if (kept.data != nullptr && data != nullptr) kept.data->CopyFrom(data);
    added_.push_back(kept);
    return answer_;
  }

  uint32_t AddProvider(const char*) override { return 20; }
  uint32_t RemoveProvider(const char*) override { return 20; }
  uint32_t ClearLayer() override { return 20; }
  uint32_t AddCategory(const char*, const char*, const char*, int64_t) override { return 20; }
  uint32_t RemoveCategory(const char*, const char*) override { return 20; }
  uint32_t ClearProvider(const char*) override { return 20; }
  uint32_t AddRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*, const Z::IValue*,
                   int64_t, bool, int64_t) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const Z::IValue*,
                       const Z::IValue*, int64_t, bool) override {
    return 20;
  }
  uint32_t ReplaceRule(const char*, const char*, const char*, const char*, uint32_t, const char*, const Z::IValue*,
                       int64_t, bool) override {
    return 20;
  }
  uint32_t RemoveRule(const char* provider, const char* category, const char* rule) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_.push_back(std::string(provider) + "/" + category + "/" + rule);
    return removalAnswer_;
  }
  uint32_t ClearCategory(const char*, const char*) override { return 20; }
  uint32_t LoadFromFile(const Z::WChar*) override { return 20; }
  uint32_t LoadFromFile(const char*) override { return 20; }
  uint32_t SetRules(const Z::IValue*) override { return 20; }
  uint32_t SaveToFile(const Z::WChar*) override { return 20; }
  uint32_t SaveToFile(const char*) override { return 20; }
  uint32_t GetRules(Z::IValue**) override { return 20; }
  uint32_t ApplyRules(bool, bool) override { return 20; }
  uint32_t Dump(const char*, const char*) override { return 20; }

 private:
  std::mutex mutex_;
  std::vector<Rule> added_;
  std::vector<std::string> removed_;
  uint32_t answer_ = 0;
  uint32_t removalAnswer_ = 0;
};

}  // namespace TestSupport
