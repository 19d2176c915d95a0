// The property and intersect functions inside rule conditions, each beside the same work done
// directly:
// - a property look-up: `prop("file.size") > 4096` run on the virtual machine over a process's
//   chain, beside GetUInt64 on the property collection and the same comparison;
// - an intersect over 1,000 sorted elements: `intersect(prop("pid"), [...])` with 1,000 numbers
//   and `intersect(prop("file.name"), [...])` with 1,000 names, beside the same property read
//   and std::binary_search over the same sorted elements (names by length, then bytes, as the
//   compiled array orders them).
// The collection holds 40 properties, as a process's does. Each reports the time per condition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "expr/BytecodeWriter.h"
#include "expr/IntersectFunction.h"
#include "expr/Parser.h"
#include "expr/PropsFunction.h"
#include "expr/VirtualMachine.h"
#include "tests/support/PropsChain.h"

namespace {

constexpr int kElements = 1000;

std::string Name(int i) { return "module" + std::to_string(i * 7) + ".dll"; }

// A process's chain of one level with 40 properties, among them those the conditions read.
struct Process {
  Process() : chain(1) {
    Z::Props::PropsV1* props = chain.Level(0);
    for (int i = 0; i < 36; ++i) props->SetUInt32(("prop.filler" + std::to_string(i)).c_str(), i);
    props->SetUInt64("file.size", 8192);
    props->SetUInt32("pid", 7 * 613);
    props->SetString("file.name", Name(613).c_str());
    props->SetString("file.path", "C:\\Windows\\System32\\svchost.exe");
  }
  TestSupport::PropsChain chain;
};

// A condition compiled, checked and prepared once, run with the property and intersect
// functions.
class Condition {
 public:
  explicit Condition(const std::string& text)
      : env_(Z::Nano::Environment::Create()),
        props_(Z::Expr::PropsFunction::Create(env_)),
        intersect_(Z::Expr::IntersectFunction::Create(env_)),
        stack_(Z::Expr::kStackSlots) {
    const Z::Expr::FunctionEntry compile[] = {{props_, 0}, {intersect_, 0}};
    const Z::Expr::CompileEnv env{env_, compile, 2};
    Z::Expr::Program program{env_, nullptr, 0, 0};
    Z::ErrorResult parsed;
    Z::Expr::Parse(&parsed, text.c_str(), &program, &env);
    uint64_t size = 0;
    if (!parsed.IsOk() || Z::Expr::GetBytecodeSize(&program, 0, &size) != 0) std::abort();
    bytes_.resize(size);
    if (Z::Expr::Compile(nullptr, &program, 0, bytes_.data(), size) != 0) std::abort();
    Z::Expr::ClearProgram(&program);
    if (Z::Expr::VerifyBytecode(bytes_.data(), size) != 0 || Z::Expr::Prepare(bytes_.data(), size) != 0) std::abort();
  }
  ~Condition() {
    props_->Release();
    intersect_->Release();
    Z::Nano::Environment::Destroy(env_);
  }

  bool Run(Process& process) {
    const Z::Expr::FunctionEntry run[] = {{props_, process.chain.Context()}, {intersect_, 0}};
    const Z::Expr::RunContext context{env_, run, 2};
    Z::Expr::StackValue result{};
    if (Z::Expr::Run(stack_.data(), stack_.size(), bytes_.data(), bytes_.size(), &context, &result) != 0) std::abort();
    return Z::Expr::Truth(result);
  }

 private:
  Z::Nano::Environment* env_;
  Z::Expr::PropsFunction* props_;
  Z::Expr::IntersectFunction* intersect_;
  std::vector<uint8_t> bytes_;
  std::vector<Z::Expr::StackValue> stack_;
};

std::string NumberList() {
  std::string list = "[";
  for (int i = 0; i < kElements; ++i) list += (i != 0 ? ", " : "") + std::to_string(i * 7);
  return list + "]";
}

std::string NameList() {
  std::string list = "[";
  for (int i = 0; i < kElements; ++i) list += (i != 0 ? ", \"" : "\"") + Name(i) + "\"";
  return list + "]";
}

void BM_PropLookupKit(benchmark::State& state) {
  Process process;
  Condition condition("prop(\"file.size\") > 4096");
  for (auto _ : state) benchmark::DoNotOptimize(condition.Run(process));
}
BENCHMARK(BM_PropLookupKit);

void BM_PropLookupDirect(benchmark::State& state) {
  Process process;
  Z::Props::IProps* props = process.chain.At(0);
  for (auto _ : state) {
    uint32_t status = 0;
    benchmark::DoNotOptimize(props->GetUInt64("file.size", &status, 0) > 4096 && status == 0);
  }
}
BENCHMARK(BM_PropLookupDirect);

void BM_IntersectNumbersKit(benchmark::State& state) {
  Process process;
  Condition condition("intersect(prop(\"pid\"), " + NumberList() + ")");
  if (!condition.Run(process)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(condition.Run(process));
}
BENCHMARK(BM_IntersectNumbersKit);

void BM_IntersectNumbersBinarySearch(benchmark::State& state) {
  Process process;
  Z::Props::IProps* props = process.chain.At(0);
  std::vector<int64_t> sorted;
  for (int i = 0; i < kElements; ++i) sorted.push_back(i * 7);
  for (auto _ : state) {
    uint32_t status = 0;
    const int64_t pid = props->GetUInt32("pid", &status, 0);
    benchmark::DoNotOptimize(status == 0 && std::binary_search(sorted.begin(), sorted.end(), pid));
  }
}
BENCHMARK(BM_IntersectNumbersBinarySearch);

void BM_IntersectNamesKit(benchmark::State& state) {
  Process process;
  Condition condition("intersect(prop(\"file.name\"), " + NameList() + ")");
  if (!condition.Run(process)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(condition.Run(process));
}
BENCHMARK(BM_IntersectNamesKit);

void BM_IntersectNamesBinarySearch(benchmark::State& state) {
  Process process;
  Z::Props::IProps* props = process.chain.At(0);
  std::vector<std::string> names;
  for (int i = 0; i < kElements; ++i) names.push_back(Name(i));
  const auto order = [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::sort(names.begin(), names.end(), order);
  const std::vector<std::string_view> sorted(names.begin(), names.end());
  for (auto _ : state) {
    uint32_t status = 0;
    const Z::Props::View* name = props->GetString("file.name", &status, nullptr);
    benchmark::DoNotOptimize(name != nullptr &&
                             std::binary_search(sorted.begin(), sorted.end(),
                                                std::string_view(name->Chars(), name->length), order));
  }
}
BENCHMARK(BM_IntersectNamesBinarySearch);

}  // namespace

BENCHMARK_MAIN();
