// A rule's process match, as the policy store asks it for every process it evaluates:
// - the property matcher's Match with the rule's kept compiled form, beside the same test
//   written in C++ over the same ancestor chain (the chain's look-ups, a case-blind compare,
//   an integer compare);
// - the same Match without a kept form, which compiles the expression for each call: what a
//   rule stored before its matcher was added costs at every evaluation.
// The rule: prop("file.path") === "C:\Windows\System32\svchost.exe" && prop("parent.pid") ==
// uint32(4). Each reports the time per match.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "policy/ExprPropsRuleProcessMatcher.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/PropsChain.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "values/PropsV1.h"
#include "values/Value.h"

namespace {

constexpr const char* kRule =
    "{\"expr\": \"prop(\\\"file.path\\\") === \\\"C:\\\\\\\\Windows\\\\\\\\System32\\\\\\\\svchost.exe\\\" && "
    "prop(\\\"parent.pid\\\") == uint32(4)\"}";
constexpr const char* kPath = "C:\\Windows\\System32\\svchost.exe";

// ASCII letters compared without case, as a hand-written rule test would.
bool EqualNoCase(const char* a, uint64_t length, const std::string& b) {
  if (length != b.size()) return false;
  for (uint64_t i = 0; i < length; ++i) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A started property matcher, the rule, and a process of 40 properties under a parent.
class Setup {
 public:
  Setup() : chain_(2) {
    manager_ = Z::ObjectManager::Make(nullptr);
    envVars_ = TestSupport::FakeEnvVars::Make(nullptr);
    processManager_ = TestSupport::ProcessManagerStandIn::Make(nullptr);
    matcher_ = Z::Policy::ExprPropsRuleProcessMatcher::Make(nullptr);
    manager_->AddObject(envVars_);
    manager_->AddObject(processManager_);
    manager_->AddObject(matcher_);
    if (matcher_->Start() != 0) std::abort();
    Z::Props::PropsV1* props = chain_.Level(0);
    for (int i = 0; i < 38; ++i) props->SetUInt32(("prop.filler" + std::to_string(i)).c_str(), i);
    props->SetString("file.path", "c:\\windows\\system32\\SVCHOST.EXE");
    props->SetUInt32("pid", 812);
    chain_.Level(1)->SetUInt32("pid", 4);
    process_ = Z::Props::PropsV1::Create();
    rule_ = Z::Value::New();
    if (rule_->ReadJSON(kRule) != 0 || matcher_->Compile(rule_, &kept_) != 0) std::abort();
  }
  ~Setup() {
    kept_->Release();
    rule_->Release();
    process_->Release();
    matcher_->Stop();
    manager_->RemoveAll();
    matcher_->Release();
    processManager_->Release();
    envVars_->Release();
    manager_->Release();
  }

  bool Match(bool keep) {
    bool matches = false;
    if (matcher_->Match(process_, &chain_, rule_, keep ? kept_ : nullptr, &matches) != 0) std::abort();
    return matches;
  }
  TestSupport::PropsChain& Chain() { return chain_; }

 private:
  TestSupport::PropsChain chain_;
  Z::ObjectManager* manager_;
  TestSupport::FakeEnvVars* envVars_;
  TestSupport::ProcessManagerStandIn* processManager_;
  Z::Policy::ExprPropsRuleProcessMatcher* matcher_;
  Z::IObject* process_;
  Z::IValue* rule_;
  Z::Policy::IRuleProcessMatcher::IProcessMatchData* kept_ = nullptr;
};

void BM_MatchKeptForm(benchmark::State& state) {
  Setup setup;
  if (!setup.Match(true)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(setup.Match(true));
}
BENCHMARK(BM_MatchKeptForm);

void BM_MatchCompiledEachCall(benchmark::State& state) {
  Setup setup;
  if (!setup.Match(false)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(setup.Match(false));
}
BENCHMARK(BM_MatchCompiledEachCall);

void BM_MatchInCpp(benchmark::State& state) {
  Setup setup;
  Z::Props::ITree& chain = setup.Chain();
  const std::string wanted = kPath;
  for (auto _ : state) {
    bool matches = false;
    const Z::Props::IProp* path = chain.Find("file.path");
    uint32_t status = 0;
    const Z::Props::View* text = path != nullptr ? path->GetString(&status, nullptr) : nullptr;
    if (text != nullptr && EqualNoCase(text->Chars(), text->length, wanted)) {
      const Z::Props::IProp* parent = chain.Find("parent.pid");
      matches = parent != nullptr && parent->GetUInt32(&status, 0) == 4 && status == 0;
    }
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_MatchInCpp);

}  // namespace

BENCHMARK_MAIN();
