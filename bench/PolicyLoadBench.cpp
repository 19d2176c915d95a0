// A policy document of one category loaded into a layer (SetRules, what LoadFromFile does once
// the file is read), at 1,000 to 100,000 rules: each rule a property test through the property
// matcher, the priorities out of order with many ties. Beside it, the same rules built without
// the store: the two deep copies, the compile and the provider's parse of each rule, kept in a
// vector that is then sorted by priority, and released again as a load releases the rules it
// replaces. What the store adds is its checks, its name look-ups
// and its ordering; items per second is rules per second, so a rate that holds from size to size
// is a cost that grows with the rules alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "policy/AllRules.h"
#include "policy/ExprPropsRuleProcessMatcher.h"
#include "policy/QuietRuleProvider.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "values/Value.h"

namespace {

constexpr const char* kProvider = "Z.Bench.Provider";
constexpr uint32_t kLayer = 3;

// A provider whose rule data is a plain object of its own.
class Provider final : public Z::Object<Provider, Z::Policy::QuietRuleProvider> {
 public:
  static constexpr const char* kClassId = kProvider;
  static Provider* Create() { return Make(nullptr); }

  int64_t GetOrder() override { return 2000; }
  uint32_t GetPassFlags() override { return 1; }
  uint32_t ParseRuleData(uint32_t, Z::IValue* data, const char*, const char*, const char*, int64_t, const char*,
                         int64_t, uint32_t, Z::IObject** out) override {
    *out = nullptr;
    return data->IsObject() ? 0 : 16;
  }

 private:
  friend class Z::Object<Provider, Z::Policy::QuietRuleProvider>;
  Provider() = default;
};

// Out of order, a thousand rules to each priority at the largest size.
int64_t PriorityOf(int rule) { return (static_cast<int64_t>(rule) * 7919) % 100; }

std::string DocumentOf(int rules) {
  std::string text = R"({"plugins": [{"name": "bench", "rules": {"providers": [{"name": ")";
  text += kProvider;
  text += R"(", "categories": [{"name": "all", "priority": 5, "rules": [)";
  for (int i = 0; i < rules; ++i) {
    if (i != 0) text += ",";
    text += R"({"name": "rule)" + std::to_string(i) + R"(", "priority": )" + std::to_string(PriorityOf(i)) +
            R"(, "mode": "production", "process_match": {"expr": "prop(\"file.path\") === \"C:\\\\Apps\\\\Vendor)" +
            std::to_string(i) + R"(\\\\app.exe\""}, "data": {"type": "rule", "action": "deny"}})";
  }
  return text + "]}]}]}}]}";
}

// A started store, property matcher and provider, and the document.
class Setup {
 public:
  explicit Setup(int rules) {
    manager_ = Z::ObjectManager::Make(nullptr);
    envVars_ = TestSupport::FakeEnvVars::Make(nullptr);
    processManager_ = TestSupport::ProcessManagerStandIn::Make(nullptr);
    matcher_ = Z::Policy::ExprPropsRuleProcessMatcher::Make(nullptr);
    provider_ = Provider::Create();
    store_ = Z::Policy::AllRules::Create();
    manager_->AddObject(envVars_);
    manager_->AddObject(processManager_);
    manager_->AddObject(matcher_);
    manager_->AddObject(provider_);
    manager_->AddObject(store_);
    if (matcher_->Start() != 0 || store_->Start() != 0) std::abort();
    document_ = Z::Value::New();
    if (document_->ReadJSON(DocumentOf(rules).c_str()) != 0) std::abort();
  }
  ~Setup() {
    document_->Release();
    store_->Stop();
    matcher_->Stop();
    manager_->RemoveAll();
    store_->Release();
    provider_->Release();
    matcher_->Release();
    processManager_->Release();
    envVars_->Release();
    manager_->Release();
  }

  void Load() {
    if (store_->SetRules(kLayer, document_, Z::Policy::ExprPropsRuleProcessMatcher::kClassId) != 0) std::abort();
  }

  // One rule as the store keeps it, without the store.
  struct Built {
    std::string name;
    int64_t priority;
    Z::IValue* processMatch;
    Z::IValue* data;
    Z::Policy::IRuleProcessMatcher::IProcessMatchData* compiled;
    Z::IObject* ruleData;
  };
  void BuildWithoutStore(std::vector<Built>& built, std::unordered_set<std::string>& names) {
    const Z::IValue* rules = document_->Member("plugins")
                                 ->Element(0)
                                 ->Member("rules")
                                 ->Member("providers")
                                 ->Element(0)
                                 ->Member("categories")
                                 ->Element(0)
                                 ->Member("rules");
    const int32_t count = rules->ArrayCount();
    for (int32_t l = 0; l < count; ++l) {
      const Z::IValue* rule = rules->Element(l);
      Built entry{rule->Member("name")->GetString(""), rule->Member("priority")->GetInt(0), nullptr, nullptr,
                  nullptr, nullptr};
      if (!names.insert(entry.name).second) std::abort();
      uint32_t status = 0;
      entry.processMatch = Z::Value::NewCopy(rule->Member("process_match"), status);
      entry.data = Z::Value::NewCopy(rule->Member("data"), status);
      if (matcher_->Compile(entry.processMatch, &entry.compiled) != 0 ||
          provider_->ParseRuleData(kLayer, entry.data, kProvider, "bench", "all", 5, entry.name.c_str(),
                                   entry.priority, 2, &entry.ruleData) != 0) {
        std::abort();
      }
      built.push_back(std::move(entry));
    }
    std::stable_sort(built.begin(), built.end(),
                     [](const Built& a, const Built& b) { return a.priority < b.priority; });
  }
  static void Release(std::vector<Built>& built) {
    for (Built& entry : built) {
      entry.compiled->Release();
      entry.data->Release();
      entry.processMatch->Release();
    }
    built.clear();
  }

 private:
  Z::ObjectManager* manager_;
  TestSupport::FakeEnvVars* envVars_;
  TestSupport::ProcessManagerStandIn* processManager_;
  Z::Policy::ExprPropsRuleProcessMatcher* matcher_;
  Provider* provider_;
  Z::Policy::AllRules* store_;
  Z::IValue* document_;
};

void Report(benchmark::State& state) {
  state.counters["rules"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Every load after the first replaces the category, and the rules it replaced go with it.
void BM_LoadDocument(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) setup.Load();
  Report(state);
}
BENCHMARK(BM_LoadDocument)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildRulesWithoutStore(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  std::vector<Setup::Built> built;
  std::unordered_set<std::string> names;
  for (auto _ : state) {
    setup.BuildWithoutStore(built, names);
    Setup::Release(built);
    names.clear();
  }
  Report(state);
}
BENCHMARK(BM_BuildRulesWithoutStore)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
