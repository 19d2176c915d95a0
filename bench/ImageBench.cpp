// The aggregate object every process start and image load makes (an outer object and ten
// inner objects), an interface query that walks to its last inner object, and custom data, each
// beside a plain C++ form of the same work.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "process/ICustomData.h"
#include "process/Image.h"
#include "sdk/QueryInterface.h"

namespace {

// Made and ended, with one query for its properties as every creator makes.
void BM_ImageCreateRelease(benchmark::State& state) {
  for (auto _ : state) {
    Z::IObject* image = Z::Image::Image::Create(nullptr);
    Z::IInterface* props = image->QueryInterface("Z.Props.Props");
    benchmark::DoNotOptimize(props);
    props->Release();
    image->Release();
  }
}
BENCHMARK(BM_ImageCreateRelease);

// Baseline: an outer object owning ten polymorphic parts, each from operator new.
struct Part {
  virtual ~Part() = default;
  uint64_t state[4] = {};
};
struct Outer {
  std::array<std::unique_ptr<Part>, 10> parts;
};
void BM_PlainAggregateNewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto outer = std::make_unique<Outer>();
    for (auto& part : outer->parts) part = std::make_unique<Part>();
    benchmark::DoNotOptimize(outer.get());
  }
}
BENCHMARK(BM_PlainAggregateNewDelete);

// The last inner object's interface: the image's own id, then ten inner objects in turn.
void BM_ImageQueryLastInner(benchmark::State& state) {
  Z::IObject* image = Z::Image::Image::Create(nullptr);
  for (auto _ : state) {
    Z::IInterface* part = image->QueryInterface("Z.Process.IInternal");
    benchmark::DoNotOptimize(part);
    part->Release();
  }
  image->Release();
}
BENCHMARK(BM_ImageQueryLastInner);

// Baseline: a hash table from id to part.
void BM_HashLookupOfId(benchmark::State& state) {
  const char* ids[] = {"Z.Image.IImage",          "Z.Props.Props",           "Z.QB.IProcessStartInfo",
                       "Z.QB.IProcessStartInfoEx", "Z.Process.IHighPriorityRules", "Z.Process.IIntegratorRules",
                       "Z.Process.ILowPriorityRules", "Z.Process.IPersistentRules", "Z.Process.ISDKRules",
                       "Z.Process.IAllRules",     "Z.Process.ICustomData",   "Z.Process.IInternal"};
  std::unordered_map<std::string_view, int> table;
  for (int i = 0; i < 12; ++i) table.emplace(ids[i], i);
  const char* wanted = "Z.Process.IInternal";
  for (auto _ : state) {
    auto found = table.find(std::string_view(wanted));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_HashLookupOfId);

// One plug-in's item stored, read and removed with clean-up.
uint32_t NoCleanup(const char*, uint64_t) { return 0; }
void BM_CustomDataSetGetRemove(benchmark::State& state) {
  Z::IObject* image = Z::Image::Image::Create(nullptr);
  auto* data = Z::QueryInterface<Z::Process::ICustomData>(image);
  for (auto _ : state) {
    data->Set("Vendor.Plugin", "session", 42, &NoCleanup);
    benchmark::DoNotOptimize(data->Get("Vendor.Plugin", "session"));
    data->Remove("Vendor.Plugin", "session", true);
  }
  data->Release();
  image->Release();
}
BENCHMARK(BM_CustomDataSetGetRemove);

// Baseline: nested std::map under a std::mutex.
void BM_NestedMapSetGetRemove(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, uint64_t>, std::less<>> owners;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      owners["Vendor.Plugin"].emplace("session", 42);
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      benchmark::DoNotOptimize(owners.find(std::string_view("Vendor.Plugin"))->second.find("session")->second);
    }
    std::lock_guard<std::mutex> guard(mutex);
    owners.find(std::string_view("Vendor.Plugin"))->second.erase("session");
  }
}
BENCHMARK(BM_NestedMapSetGetRemove);

}  // namespace

BENCHMARK_MAIN();
