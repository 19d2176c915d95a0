#pragma once
// A rule provider that writes down every call it receives, for the tests of the rule stores and
// their walks. Several providers can share one log, so that a test sees the order of calls
// across them; a test decides each call's answer with a hook.
//
//   TestSupport::ProviderCallLog log;
//   auto* first = TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Test.First", &log);
//   first->answer = [](const TestSupport::ProviderCall& call) {
//     return call.call == "Rule" && call.rule == "r2" ? 16u : 0u;
//   };
//   manager->AddObject(first);                 // found by its name, "Z.Test.First"
//   ... walk ...
//   EXPECT_EQ(log.Trail(), (std::vector<std::string>{"Z.Test.First Begin", ...}));
//
// Trail texts, the same for the process walk and the policy walk (the call's `policy` flag
// tells them apart): "<provider> Begin", "BeginSlot <layer>", "BeginCategory <layer> <category>",
// "Rule <layer> <category> <rule>", "EndCategory <layer>", "End <last status>", and outside the
// walks "ParseRuleData <layer> <category> <rule>", "ApplyRuleToProps <layer> <category> <rule>",
// "GetOrder", "GetPassFlags".
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "policy/IRuleProvider.h"
#include "sdk/Object.h"

namespace TestSupport {

// One call with every argument it came with; what the call does not take stays empty.
struct ProviderCall {
  std::string provider;
  std::string call;
  // ParseRuleData's provider class id.
  std::string providerArgument;
  bool policy = false;
  Z::IObject* owner = nullptr;
  uint64_t context = 0;
  void* request = nullptr;
  uint64_t argument = 0;
  uint32_t layer = 0;
  std::string category;
  std::string plugin;
  int64_t categoryPriority = 0;
  std::string rule;
  int64_t priority = 0;
  uint32_t mode = 0;
  Z::IValue* data = nullptr;
  Z::IObject* ruleData = nullptr;
  Z::IValue* processMatch = nullptr;
  Z::Policy::IRuleProcessMatcher::IProcessMatchData* matchData = nullptr;
  uint32_t lastStatus = 0;

  std::string Text() const {
    std::string text = provider + " " + call;
    if (call == "BeginSlot" || call == "EndCategory") return text + " " + std::to_string(layer);
    if (call == "BeginCategory") return text + " " + std::to_string(layer) + " " + category;
    if (call == "Rule" || call == "ParseRuleData" || call == "ApplyRuleToProps") {
      return text + " " + std::to_string(layer) + " " + category + " " + rule;
    }
    if (call == "End") return text + " " + std::to_string(lastStatus);
    return text;
  }
};

class ProviderCallLog {
 public:
  void Add(const ProviderCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<ProviderCall> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Trail() const {
    std::vector<std::string> trail;
    for (const ProviderCall& call : Calls()) trail.push_back(call.Text());
    return trail;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProviderCall> calls_;
};

// The rule data the recording provider hands out; counts the ones alive.
class RecordedRuleData final : public Z::Object<RecordedRuleData, Z::Policy::IRuleProvider::IRuleData> {
 public:
  static constexpr const char* kClassId = "Z.Test.RuleData";
  static inline std::atomic<int> live{0};

  std::string rule;

 private:
  friend class Z::Object<RecordedRuleData, Z::Policy::IRuleProvider::IRuleData>;
  RecordedRuleData() { ++live; }
  ~RecordedRuleData() override { --live; }
};

class RecordingRuleProvider final : public Z::Object<RecordingRuleProvider, Z::Policy::IRuleProvider> {
 public:
  static constexpr const char* kClassId = "Z.Test.RuleProvider";

  // The answer of every call but GetOrder and GetPassFlags; 0 unless a test sets it.
  std::function<uint32_t(const ProviderCall&)> answer;
  int64_t order = 0;
  uint32_t passFlags = kPassProcess;
  // What begin calls put in the context.
  uint64_t contextValue = 0;
  // ParseRuleData hands out a RecordedRuleData unless this is cleared.
  bool makeRuleData = true;

  // Its object name (and class id) is `name`.
  const char* GetClassId() const override { return name_.c_str(); }

  int64_t GetOrder() override {
    Record(Named("GetOrder"));
    return order;
  }
  uint32_t GetPassFlags() override {
    Record(Named("GetPassFlags"));
    return passFlags;
  }
  uint32_t ParseRuleData(uint32_t layer, Z::IValue* data, const char* provider, const char* plugin,
                         const char* category, int64_t categoryPriority, const char* rule, int64_t priority,
                         uint32_t mode, Z::IObject** ruleData) override {
    ProviderCall call = Named("ParseRuleData");
    call.layer = layer;
    call.data = data;
    call.plugin = plugin;
    call.category = category;
    call.categoryPriority = categoryPriority;
    call.rule = rule;
    call.priority = priority;
    call.mode = mode;
    call.providerArgument = provider != nullptr ? provider : "";
    const uint32_t status = Record(call);
    if (status == 0 && makeRuleData) {
      RecordedRuleData* made = Z::Object<RecordedRuleData, IRuleData>::Make(nullptr);
      made->rule = rule;
      *ruleData = made;
    }
    return status;
  }

  uint32_t OnApplyRulesBegin(Z::IObject* owner, uint64_t* context, void* request) override {
    ProviderCall call = Named("Begin");
    call.owner = owner;
    call.context = *context;
    call.request = request;
    const uint32_t status = Record(call);
    *context = contextValue;
    return status;
  }
  uint32_t OnApplyPolicyRulesBegin(uint64_t* context, uint64_t argument) override {
    ProviderCall call = Named("Begin", true);
    call.context = *context;
    call.argument = argument;
    const uint32_t status = Record(call);
    *context = contextValue;
    return status;
  }
  uint32_t OnApplyRulesEnd(Z::IObject* owner, uint64_t context, uint32_t lastRuleStatus) override {
    return End(Named("End"), owner, context, lastRuleStatus);
  }
  uint32_t OnApplyPolicyRulesEnd(uint64_t context, uint32_t lastRuleStatus) override {
    return End(Named("End", true), nullptr, context, lastRuleStatus);
  }
  uint32_t OnApplyRulesBeginSlot(Z::IObject* owner, uint64_t context, uint32_t layer) override {
    return Layered(Named("BeginSlot"), owner, context, layer);
  }
  uint32_t OnApplyPolicyRulesBeginSlot(uint64_t context, uint32_t layer) override {
    return Layered(Named("BeginSlot", true), nullptr, context, layer);
  }
  uint32_t OnApplyRulesEndCategory(Z::IObject* owner, uint64_t context, uint32_t layer) override {
    return Layered(Named("EndCategory"), owner, context, layer);
  }
  uint32_t OnApplyPolicyRulesEndCategory(uint64_t context, uint32_t layer) override {
    return Layered(Named("EndCategory", true), nullptr, context, layer);
  }
  uint32_t OnApplyRulesBeginCategory(Z::IObject* owner, uint64_t context, uint32_t layer, const char* category,
                                     const char* plugin, int64_t categoryPriority) override {
    return Category(Named("BeginCategory"), owner, context, layer, category, plugin, categoryPriority);
  }
  uint32_t OnApplyPolicyRulesBeginCategory(uint64_t context, uint32_t layer, const char* category, const char* plugin,
                                           int64_t categoryPriority) override {
    return Category(Named("BeginCategory", true), nullptr, context, layer, category, plugin, categoryPriority);
  }
  uint32_t OnApplyRulesRule(Z::IObject* owner, uint64_t context, uint32_t layer, const char* category,
                            const char* plugin, int64_t categoryPriority, const char* rule, int64_t priority,
                            uint32_t mode, Z::IValue* data, Z::IObject* ruleData) override {
    ProviderCall call = Named("Rule");
    call.owner = owner;
    return RuleCall(call, context, layer, category, plugin, categoryPriority, rule, priority, mode, data, ruleData);
  }
  uint32_t OnApplyPolicyRulesRule(uint64_t context, uint32_t layer, const char* category, const char* plugin,
                                  int64_t categoryPriority, const char* rule, int64_t priority, uint32_t mode,
                                  Z::IValue* processMatch, Z::Policy::IRuleProcessMatcher::IProcessMatchData* matchData,
                                  Z::IValue* data, Z::IObject* ruleData) override {
    ProviderCall call = Named("Rule", true);
    call.processMatch = processMatch;
    call.matchData = matchData;
    return RuleCall(call, context, layer, category, plugin, categoryPriority, rule, priority, mode, data, ruleData);
  }
  uint32_t ApplyRuleToProps(Z::IObject* owner, uint32_t layer, const char* category, const char* rule, uint32_t mode,
                            Z::IValue* data, Z::IObject* ruleData, int64_t priority) override {
    ProviderCall call = Named("ApplyRuleToProps");
    call.owner = owner;
    call.layer = layer;
    call.category = category;
    call.rule = rule;
    call.mode = mode;
    call.data = data;
    call.ruleData = ruleData;
    call.priority = priority;
    return Record(call);
  }

  // A new provider with one reference, named `name`, writing into `log`.
  static RecordingRuleProvider* Make(Z::IObject* outer, const std::string& name, ProviderCallLog* log) {
    RecordingRuleProvider* made = Z::Object<RecordingRuleProvider, IRuleProvider>::Make(outer);
    made->name_ = name;
    made->log_ = log;
    return made;
  }

 private:
  friend class Z::Object<RecordingRuleProvider, Z::Policy::IRuleProvider>;
  RecordingRuleProvider() = default;
  ~RecordingRuleProvider() override = default;

  ProviderCall Named(const char* what, bool policy = false) const {
    ProviderCall call;
    call.provider = name_;
    call.call = what;
    call.policy = policy;
    return call;
  }
  uint32_t Record(const ProviderCall& call) {
    if (log_ != nullptr) log_->Add(call);
    return answer ? answer(call) : 0;
  }
  uint32_t End(ProviderCall call, Z::IObject* owner, uint64_t context, uint32_t lastStatus) {
    call.owner = owner;
    call.context = context;
    call.lastStatus = lastStatus;
    return Record(call);
  }
  uint32_t Layered(ProviderCall call, Z::IObject* owner, uint64_t context, uint32_t layer) {
    call.owner = owner;
    call.context = context;
    call.layer = layer;
    return Record(call);
  }
  uint32_t Category(ProviderCall call, Z::IObject* owner, uint64_t context, uint32_t layer, const char* category,
                    const char* plugin, int64_t categoryPriority) {
    call.owner = owner;
    call.context = context;
    call.layer = layer;
    call.category = category;
    call.plugin = plugin;
    call.categoryPriority = categoryPriority;
    return Record(call);
  }
  uint32_t RuleCall(ProviderCall& call, uint64_t context, uint32_t layer, const char* category, const char* plugin,
                    int64_t categoryPriority, const char* rule, int64_t priority, uint32_t mode, Z::IValue* data,
                    Z::IObject* ruleData) {
    call.context = context;
    call.layer = layer;
    call.category = category;
    call.plugin = plugin;
    call.categoryPriority = categoryPriority;
    call.rule = rule;
    call.priority = priority;
    call.mode = mode;
    call.data = data;
    call.ruleData = ruleData;
    return Record(call);
  }

  std::string name_;
  ProviderCallLog* log_ = nullptr;
};

}  // namespace TestSupport
