// One process's rule store on the two paths every process start takes, beside the same work
// on a plain tree of std::vector and std::string that no other thread can reach:
// - copying in: the policy store's evaluation clears each layer, keeping the process's own
//   rules, and copies the matching policy rules in as shared rules;
// - applying: every rule of every layer walked through its provider's call-backs, all
//   providers, or one (as the allow/deny lists apply only their own).
// The rules: two providers, categories of 16 rules, spread over the five layers; the argument
// is the number of rules. Each reports the time per pass over all of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "policy/QuietRuleProvider.h"
#include "process/AllRules.h"
#include "sdk/Object.h"
#include "sdk/ObjectManager.h"
#include "values/Value.h"

namespace {

constexpr int kRulesPerCategory = 16;
constexpr uint32_t kLayers = 5;
constexpr const char* kProviders[] = {"Z.Bench.Lists", "Z.Bench.Hub"};

// A provider that counts the rules it is walked through.
template <int N>
class CountingProvider final : public Z::Object<CountingProvider<N>, Z::Policy::QuietRuleProvider> {
 public:
  static constexpr const char* kClassId = kProviders[N];
  static CountingProvider* Create() { return CountingProvider::Make(nullptr); }

  int64_t GetOrder() override { return N; }
  uint32_t GetPassFlags() override { return 1; }
  uint32_t ParseRuleData(uint32_t, Z::IValue*, const char*, const char*, const char*, int64_t, const char*, int64_t,
                         uint32_t, Z::IObject**) override {
    return 0;
  }
  uint32_t OnApplyRulesRule(Z::IObject*, uint64_t, uint32_t, const char*, const char*, int64_t, const char*, int64_t,
                            uint32_t mode, Z::IValue*, Z::IObject*) override {
    rules += mode;
    return 0;
  }

  uint64_t rules = 0;

 private:
  friend class Z::Object<CountingProvider<N>, Z::Policy::QuietRuleProvider>;
  CountingProvider() = default;
};

// Where rule `i` of `count` goes.
struct Place {
  uint32_t layer;
  int provider;
  std::string category;
  std::string rule;
};

std::vector<Place> PlaceRules(int count) {
  std::vector<Place> places;
  for (int i = 0; i < count; ++i) {
    const int category = i / kRulesPerCategory;
    places.push_back({static_cast<uint32_t>(category % kLayers), category / static_cast<int>(kLayers) % 2,
                      "category" + std::to_string(category), "rule" + std::to_string(i)});
  }
  return places;
}

// A store attached to a manager that holds both providers, with one shared data value.
class Setup {
 public:
  explicit Setup(int count) : places_(PlaceRules(count)) {
    manager_ = Z::ObjectManager::Make(nullptr);
    lists_ = CountingProvider<0>::Create();
    hub_ = CountingProvider<1>::Create();
    manager_->AddObject(lists_);
    manager_->AddObject(hub_);
    object_ = Z::Process::AllRules::Create(nullptr);
    store_ = dynamic_cast<Z::Process::IAllRules*>(object_);
    store_->Attach(manager_, nullptr);
    data_ = Z::Value::New();
    if (data_->ReadJSON(R"({"action": "deny"})") != 0) std::abort();
  }
  ~Setup() {
    data_->Release();
    object_->Release();
    manager_->RemoveAll();
    lists_->Release();
    hub_->Release();
    manager_->Release();
  }

  // What the policy store's evaluation does to the store of a new process.
  void CopyIn() {
    for (uint32_t layer = 0; layer < kLayers; ++layer) store_->ClearLayer(layer, true);
    for (const Place& place : places_) {
      if (store_->AddRule(place.layer, kProviders[place.provider], place.category.c_str(), "plug",
                          place.rule.c_str(), 2, data_, nullptr, 0, false, true, INT64_MAX) != 0) {
        std::abort();
      }
    }
  }
  uint64_t Apply(const char* provider) {
    store_->Apply(provider, nullptr, false);
    return lists_->rules + hub_->rules;
  }
  const std::vector<Place>& Places() const { return places_; }
  std::unordered_map<std::string, Z::Policy::IRuleProvider*> Providers() const {
    return {{kProviders[0], lists_}, {kProviders[1], hub_}};
  }

 private:
  std::vector<Place> places_;
  Z::ObjectManager* manager_;
  CountingProvider<0>* lists_;
  CountingProvider<1>* hub_;
  Z::IObject* object_;
  Z::Process::IAllRules* store_;
  Z::IValue* data_;
};

// The baseline's tree: layers of providers of categories of rules, in insertion order.
struct PlainRule {
  std::string name;
  Z::IValue* data;
  bool shared;
};
struct PlainCategory {
  std::string name;
  std::string plugin;
  std::vector<PlainRule> rules;
};
struct PlainProvider {
  std::string classId;
  std::vector<PlainCategory> categories;
};
using PlainLayer = std::vector<PlainProvider>;

using ProviderTable = std::unordered_map<std::string, Z::Policy::IRuleProvider*>;

// Each rule announced to its provider, as the store does.
void PlainCopyIn(PlainLayer (&layers)[kLayers], const std::vector<Place>& places, Z::IValue* data,
                 const ProviderTable& providers) {
  for (PlainLayer& layer : layers) layer.clear();
  for (const Place& place : places) {
    PlainLayer& layer = layers[place.layer];
    PlainProvider* provider = nullptr;
    for (PlainProvider& each : layer) {
      if (each.classId == kProviders[place.provider]) provider = &each;
    }
    if (provider == nullptr) provider = &layer.emplace_back(PlainProvider{kProviders[place.provider], {}});
    PlainCategory* category = nullptr;
    for (PlainCategory& each : provider->categories) {
      if (each.name == place.category) category = &each;
    }
    if (category == nullptr) category = &provider->categories.emplace_back(PlainCategory{place.category, "plug", {}});
    category->rules.push_back({place.rule, data, true});
    providers.at(provider->classId)
        ->ApplyRuleToProps(nullptr, place.layer, category->name.c_str(), place.rule.c_str(), 2, data, nullptr, 0);
  }
}

uint64_t PlainApply(const PlainLayer (&layers)[kLayers], const ProviderTable& providers, const char* only) {
  uint64_t applied = 0;
  for (uint32_t layer = 0; layer < kLayers; ++layer) {
    for (const PlainProvider& provider : layers[layer]) {
      if (only != nullptr && provider.classId != only) continue;
      Z::Policy::IRuleProvider* found = providers.at(provider.classId);
      for (const PlainCategory& category : provider.categories) {
        found->OnApplyRulesBeginCategory(nullptr, 0, layer, category.name.c_str(), category.plugin.c_str(), 0);
        for (const PlainRule& rule : category.rules) {
          applied += found->OnApplyRulesRule(nullptr, 0, layer, category.name.c_str(), category.plugin.c_str(), 0,
                                             rule.name.c_str(), 0, 2, rule.data, nullptr) == 0;
        }
        found->OnApplyRulesEndCategory(nullptr, 0, layer);
      }
    }
  }
  return applied;
}

void BM_StoreCopyIn(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) setup.CopyIn();
}
BENCHMARK(BM_StoreCopyIn)->Arg(64)->Arg(1024);

void BM_PlainCopyIn(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  Z::IValue* data = Z::Value::New();
  PlainLayer layers[kLayers];
  const ProviderTable providers = setup.Providers();
  for (auto _ : state) {
    PlainCopyIn(layers, setup.Places(), data, providers);
    benchmark::DoNotOptimize(layers[0].data());
  }
  data->Release();
}
BENCHMARK(BM_PlainCopyIn)->Arg(64)->Arg(1024);

void BM_StoreApplyAll(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  setup.CopyIn();
  for (auto _ : state) benchmark::DoNotOptimize(setup.Apply(nullptr));
}
BENCHMARK(BM_StoreApplyAll)->Arg(64)->Arg(1024);

void BM_StoreApplyOneProvider(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  setup.CopyIn();
  for (auto _ : state) benchmark::DoNotOptimize(setup.Apply(kProviders[0]));
}
BENCHMARK(BM_StoreApplyOneProvider)->Arg(64)->Arg(1024);

void PlainApplyBench(benchmark::State& state, const char* only) {
  Setup setup(static_cast<int>(state.range(0)));
  Z::IValue* data = Z::Value::New();
  PlainLayer layers[kLayers];
  const ProviderTable providers = setup.Providers();
  PlainCopyIn(layers, setup.Places(), data, providers);
  for (auto _ : state) benchmark::DoNotOptimize(PlainApply(layers, providers, only));
  data->Release();
}

void BM_PlainApplyAll(benchmark::State& state) { PlainApplyBench(state, nullptr); }
BENCHMARK(BM_PlainApplyAll)->Arg(64)->Arg(1024);

void BM_PlainApplyOneProvider(benchmark::State& state) { PlainApplyBench(state, kProviders[0]); }
BENCHMARK(BM_PlainApplyOneProvider)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
