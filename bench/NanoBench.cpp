// Nano allocation (with and without statistics) beside malloc and free, for the mixed small
// sizes that compiled conditions and policy arrays ask for, on one thread and with four
// threads sharing one environment.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "hub/NanoDynArray.h"
#include "hub/NanoEnvironment.h"

namespace {

constexpr uint64_t kSizes[] = {16, 48, 200, 24, 1024, 64, 8, 512};

Z::Nano::Environment* Shared(uint32_t flags) {
  static Z::Nano::Environment* counted = Z::Nano::Environment::Create();
  static Z::Nano::Environment* plain = Z::Nano::Environment::Create(0);
  return flags != 0 ? counted : plain;
}

void NanoAllocFree(benchmark::State& state, uint32_t flags) {
  Z::Nano::Environment* env = Shared(flags);
  uint32_t i = 0;
  for (auto _ : state) {
    void* block = Z::Nano::Alloc(env, kSizes[i++ & 7]);
    benchmark::DoNotOptimize(block);
    Z::Nano::Free(env, block);
  }
}
void BM_NanoAllocFree(benchmark::State& state) { NanoAllocFree(state, Z::Nano::Environment::kStatistics); }
BENCHMARK(BM_NanoAllocFree)->Threads(1)->Threads(4);
void BM_NanoAllocFreeNoStatistics(benchmark::State& state) { NanoAllocFree(state, 0); }
BENCHMARK(BM_NanoAllocFreeNoStatistics)->Threads(1)->Threads(4);

void BM_MallocFree(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    void* block = std::malloc(kSizes[i++ & 7]);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(4);

struct Entry {
  uint64_t a, b;
};

// An array of 1000 elements grown from empty, beside the same growth by realloc.
void BM_DynArrayAppend1000(benchmark::State& state) {
  using Array = Z::Nano::Util::DynArray<Entry, 10, 100000>;
  Z::Nano::Environment* env = Shared(Z::Nano::Environment::kStatistics);
  for (auto _ : state) {
    Array* array = Array::Create(env);
    for (uint64_t i = 0; i < 1000; ++i) array->Append(Entry{i, i});
    benchmark::DoNotOptimize(array->Data());
    array->Release();
  }
}
BENCHMARK(BM_DynArrayAppend1000);

void BM_ReallocAppend1000(benchmark::State& state) {
  for (auto _ : state) {
    Entry* elements = nullptr;
    uint64_t capacity = 0;
    for (uint64_t i = 0; i < 1000; ++i) {
      if (i == capacity) {
        capacity = capacity == 0 ? 10 : capacity * 2;
        elements = static_cast<Entry*>(std::realloc(elements, capacity * sizeof(Entry)));
      }
      elements[i] = Entry{i, i};
    }
    benchmark::DoNotOptimize(elements);
    std::free(elements);
  }
}
BENCHMARK(BM_ReallocAppend1000);

}  // namespace

BENCHMARK_MAIN();
