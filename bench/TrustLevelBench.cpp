// A trust level's expression initializer deciding for a process with three ancestors, as the
// trust-level manager asks it for every starting process:
// - Evaluate with the kept bytecode, beside the same test written in C++ over the same props
//   tree (the tree's look-ups, a case-blind compare, two integer compares);
// - the first Evaluate of a new initializer, which compiles the text: what adding an
//   expression level costs once.
// The test: prop("parent.file.name") === "SERVICES.EXE" and prop("*.session_id") == uint32(0)
// and prop_parents_count() == 4, where only the oldest ancestor has "session_id". Each
// reports the time per decision.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "process/Tree.h"
#include "process/TrustLevelExprInitializer.h"
#include "sdk/ObjectManager.h"
#include "tests/support/FakePathServices.h"
#include "tests/support/ProcessManagerStandIn.h"
#include "values/IProp.h"
#include "values/PropsV1.h"

namespace {

constexpr const char* kExpression =
    "prop(\"parent.file.name\") === \"SERVICES.EXE\" and prop(\"*.session_id\") == uint32(0) and "
    "prop_parents_count() == 4";

bool EqualNoCase(const char* a, uint64_t length, const std::string& b) {
  if (length != b.size()) return false;
  for (uint64_t i = 0; i < length; ++i) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A process of 40 properties under three ancestors, in the tree the manager hands out, and the
// services a first evaluation takes from its object manager.
class Setup {
 public:
  Setup() {
    objects_ = Z::ObjectManager::Make(nullptr);
    envVars_ = TestSupport::FakeEnvVars::Make(nullptr);
    processes_ = TestSupport::ProcessManagerStandIn::Make(nullptr);
    objects_->AddObject(envVars_);
    objects_->AddObject(processes_);
    const char* names[] = {"svchost.exe", "services.exe", "wininit.exe", "smss.exe"};
    for (int level = 0; level < 4; ++level) {
      Z::Props::PropsV1* props = Z::Props::PropsV1::Create();
      for (int i = 0; i < 36; ++i) props->SetUInt32(("prop.filler" + std::to_string(i)).c_str(), i);
      props->SetString("file.name", names[level]);
      props->SetUInt32("pid", 800 - 100 * level);
      levels_[level] = props;
      tree_.Append(props);
    }
    levels_[3]->SetUInt32("session_id", 0);
    initializer_ = Made();
    if (!Decide(initializer_)) std::abort();
  }
  ~Setup() {
    initializer_->Release();
    for (Z::Props::PropsV1* props : levels_) props->Release();
    objects_->RemoveAll();
    processes_->Release();
    envVars_->Release();
    objects_->Release();
  }

  static Z::TrustLevels::ExprInitializer* Made() {
    Z::TrustLevels::ExprInitializer* initializer = Z::TrustLevels::ExprInitializer::Create();
    if (initializer == nullptr || initializer->Prepare() != 0 || initializer->SetLevelId(10) != 0 ||
        initializer->SetExpression(kExpression) != 0) {
      std::abort();
    }
    return initializer;
  }

  bool Decide(Z::TrustLevels::ExprInitializer* initializer) {
    bool match = false;
    if (initializer->Evaluate(objects_, &tree_, &match) != 0) std::abort();
    return match;
  }
  Z::TrustLevels::ExprInitializer* Kept() { return initializer_; }
  Z::Props::Tree& Tree() { return tree_; }

 private:
  Z::ObjectManager* objects_;
  TestSupport::FakeEnvVars* envVars_;
  TestSupport::ProcessManagerStandIn* processes_;
  Z::Props::PropsV1* levels_[4] = {};
  Z::Props::Tree tree_;
  Z::TrustLevels::ExprInitializer* initializer_ = nullptr;
};

void BM_EvaluateKeptBytecode(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(setup.Decide(setup.Kept()));
}
BENCHMARK(BM_EvaluateKeptBytecode);

void BM_SameTestInCpp(benchmark::State& state) {
  Setup setup;
  Z::Props::ITree& tree = setup.Tree();
  const std::string wanted = "SERVICES.EXE";
  for (auto _ : state) {
    bool match = false;
    uint32_t status = 0;
    const Z::Props::IProp* name = tree.Find("parent.file.name");
    const Z::Props::View* text = name != nullptr ? name->GetString(&status, nullptr) : nullptr;
    if (text != nullptr && EqualNoCase(text->Chars(), text->length, wanted)) {
      const Z::Props::IProp* session = tree.Find("*.session_id");
      match = session != nullptr && session->GetUInt32(&status, 1) == 0 && status == 0 && tree.Count() == 4;
    }
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_SameTestInCpp);

void BM_FirstEvaluateCompiles(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    Z::TrustLevels::ExprInitializer* initializer = Setup::Made();
    benchmark::DoNotOptimize(setup.Decide(initializer));
    initializer->Release();
  }
}
BENCHMARK(BM_FirstEvaluateCompiles);

}  // namespace

BENCHMARK_MAIN();
