// One process evaluated against the whole policy, as the process manager asks for every process
// start: policies of 10, 100 and 1,000 rules over four providers in three layers, ten rules a
// category, each rule a property test through the property matcher (its file path against a
// path of its own, case-blind; one rule in ten also the parent's pid, and those match). Beside
// it, on the same ancestor chain:
// - the rules' kept compiled forms matched one after the other, without the store: what the
//   store adds is its walk, its look-ups of providers and matchers, and the copies;
// - the same tests written in C++, collecting the matching rules.
// Each reports the time per evaluation; "rules" is the policy's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/AllRules.h"
#include "policy/ExprPropsRuleProcessMatcher.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "tests/support/PropsChain.h"
#include "tests/support/RecordingProcessRules.h"
#include "tests/support/RecordingRuleProvider.h"
#include "values/PropsV1.h"
#include "values/Value.h"

namespace {

constexpr int kProviders = 4;
constexpr uint32_t kLayers[] = {0, 2, 3};
constexpr int kRulesPerCategory = 10;

bool Matching(int rule) { return rule % 10 == 3; }

// The path rule i tests; the matching rules test the process's own.
std::string PathOf(int rule) {
  return Matching(rule) ? "C:\\Windows\\System32\\svchost.exe"
                        : "C:\\Apps\\Vendor" + std::to_string(rule) + "\\app.exe";
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string ExpressionOf(int rule) {
  std::string expression = "prop(\"file.path\") === \"" + Escaped(PathOf(rule)) + "\"";
  if (Matching(rule)) expression += " && prop(\"parent.pid\") == uint32(4)";
  return expression;
}

bool EqualNoCase(const char* a, uint64_t length, const std::string& b) {
  if (length != b.size()) return false;
  for (uint64_t i = 0; i < length; ++i) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A started store and property matcher with the policy, and a process under a parent.
class Setup {
 public:
  explicit Setup(int rules) : rules_(rules), chain_(2) {
    manager_ = Z::ObjectManager::Make(nullptr);
    envVars_ = TestSupport::FakeEnvVars::Make(nullptr);
    processManager_ = TestSupport::ProcessManagerStandIn::Make(nullptr);
    matcher_ = Z::Policy::ExprPropsRuleProcessMatcher::Make(nullptr);
    store_ = Z::Policy::AllRules::Create();
    manager_->AddObject(envVars_);
    manager_->AddObject(processManager_);
    manager_->AddObject(matcher_);
    for (int p = 0; p < kProviders; ++p) {
      auto* provider = TestSupport::RecordingRuleProvider::Make(nullptr, "Z.Bench.P" + std::to_string(p), nullptr);
      provider->order = p;
      providers_.push_back(provider);
      manager_->AddObject(provider);
    }
    manager_->AddObject(store_);
    if (matcher_->Start() != 0 || store_->Start() != 0) std::abort();

    Z::IValue* data = Z::Value::New();
    data->SetObject();
    for (int i = 0; i < rules; ++i) {
      const int category = i / kRulesPerCategory;
      const uint32_t layer = kLayers[category % std::size(kLayers)];
      const std::string provider = "Z.Bench.P" + std::to_string((category / std::size(kLayers)) % kProviders);
      const std::string name = "rule" + std::to_string(i);
      if (store_->AddRule(layer, provider.c_str(), Z::Policy::ExprPropsRuleProcessMatcher::kClassId,
                          ("category" + std::to_string(category)).c_str(), "bench", name.c_str(), 2,
                          ExpressionOf(i).c_str(), data, i % kRulesPerCategory, false, category) != 0) {
        std::abort();
      }
      Z::IValue* match = Z::Value::New();
      match->Member("expr")->SetString(ExpressionOf(i).c_str());
      Z::Policy::IRuleProcessMatcher::IProcessMatchData* form = nullptr;
      if (matcher_->Compile(match, &form) != 0) std::abort();
      matches_.push_back(match);
      forms_.push_back(form);
      paths_.push_back(PathOf(i));
    }
    data->Release();

    Z::Props::PropsV1* props = chain_.Level(0);
    for (int i = 0; i < 38; ++i) props->SetUInt32(("prop.filler" + std::to_string(i)).c_str(), i);
    props->SetString("file.path", "c:\\windows\\system32\\SVCHOST.EXE");
    props->SetUInt32("pid", 812);
    chain_.Level(1)->SetUInt32("pid", 4);
    process_ = TestSupport::RecordingProcessRules::Make(nullptr);
    process_->countOnly = true;
  }
  ~Setup() {
    for (auto* form : forms_) form->Release();
    for (Z::IValue* match : matches_) match->Release();
    process_->Release();
    store_->Stop();
    matcher_->Stop();
    manager_->RemoveAll();
    store_->Release();
    for (auto* provider : providers_) provider->Release();
    matcher_->Release();
    processManager_->Release();
    envVars_->Release();
    manager_->Release();
  }

  // The number of rules copied.
  uint64_t Evaluate() {
    const uint64_t before = process_->counted;
    if (store_->EvaluateProcess(true, process_, &chain_, false, false) != 0) std::abort();
    return process_->counted - before;
  }
  int MatchKeptForms() {
    int matched = 0;
    for (size_t i = 0; i < forms_.size(); ++i) {
      bool matches = false;
      if (matcher_->Match(process_, &chain_, matches_[i], forms_[i], &matches) != 0) std::abort();
      matched += matches;
    }
    return matched;
  }
  int MatchInCpp(std::vector<int>& matched) {
    matched.clear();
    for (size_t i = 0; i < paths_.size(); ++i) {
      uint32_t status = 0;
      const Z::Props::IProp* path = chain_.Find("file.path");
      const Z::Props::View* text = path != nullptr ? path->GetString(&status, nullptr) : nullptr;
      if (text == nullptr || !EqualNoCase(text->Chars(), text->length, paths_[i])) continue;
      if (Matching(static_cast<int>(i))) {
        const Z::Props::IProp* parent = chain_.Find("parent.pid");
        if (parent == nullptr || parent->GetUInt32(&status, 0) != 4 || status != 0) continue;
      }
      matched.push_back(static_cast<int>(i));
    }
    return static_cast<int>(matched.size());
  }
  int MatchingRules() const { return rules_ / 10; }

 private:
  int rules_;
  TestSupport::PropsChain chain_;
  Z::ObjectManager* manager_;
  TestSupport::FakeEnvVars* envVars_;
  TestSupport::ProcessManagerStandIn* processManager_;
  Z::Policy::ExprPropsRuleProcessMatcher* matcher_;
  Z::Policy::AllRules* store_;
  std::vector<TestSupport::RecordingRuleProvider*> providers_;
  TestSupport::RecordingProcessRules* process_;
  std::vector<Z::IValue*> matches_;
  std::vector<Z::Policy::IRuleProcessMatcher::IProcessMatchData*> forms_;
  std::vector<std::string> paths_;
};

void Report(benchmark::State& state) {
  state.counters["rules"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EvaluateProcess(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  // Each matching rule is copied with its provider and category the first time, and every
  // evaluation clears the five layers and applies nothing.
  if (setup.Evaluate() < static_cast<uint64_t>(setup.MatchingRules())) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(setup.Evaluate());
  Report(state);
}
BENCHMARK(BM_EvaluateProcess)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MatchKeptFormsWithoutStore(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  if (setup.MatchKeptForms() != setup.MatchingRules()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(setup.MatchKeptForms());
  Report(state);
}
BENCHMARK(BM_MatchKeptFormsWithoutStore)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RulesInCpp(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  std::vector<int> matched;
  if (setup.MatchInCpp(matched) != setup.MatchingRules()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(setup.MatchInCpp(matched));
  Report(state);
}
BENCHMARK(BM_RulesInCpp)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
