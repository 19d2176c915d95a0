// The kit's allocator on its private heaps beside malloc and free, single-threaded and with
// threads on one heap; and a disabled trace statement beside a bare flag test.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cx/Wpp.h"
#include "sdk/STLAlloc.h"
#include "sdk/ZMem.h"

namespace {

constexpr uint64_t kSizes[] = {16, 48, 200, 24, 1024, 64, 8, 512};

void BM_ZMemAllocateFree(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    void* block = Z::ZMem::Allocate(Z::ZMem::kStl, kSizes[i++ & 7]);
    benchmark::DoNotOptimize(block);
    Z::ZMem::Free(Z::ZMem::kStl, block);
  }
}
BENCHMARK(BM_ZMemAllocateFree)->Threads(1)->Threads(4)->Threads(8);

void BM_MallocFree(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    void* block = std::malloc(kSizes[i++ & 7]);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(4)->Threads(8);

// A vector that grows to 1000 elements, on the STL heap and with the standard allocator.
template <typename Vector>
void GrowVector(benchmark::State& state) {
  for (auto _ : state) {
    Vector values;
    for (uint32_t i = 0; i < 1000; ++i) values.push_back(i);
    benchmark::DoNotOptimize(values.data());
  }
}
void BM_VectorOnStlHeap(benchmark::State& state) {
  GrowVector<std::vector<uint32_t, Z::ZMem::STLAlloc<uint32_t, Z::ZMem::kStl>>>(state);
}
BENCHMARK(BM_VectorOnStlHeap);
void BM_VectorStdAllocator(benchmark::State& state) { GrowVector<std::vector<uint32_t>>(state); }
BENCHMARK(BM_VectorStdAllocator);

void BM_DisabledTraceStatement(benchmark::State& state) {
  uint32_t i = 0;
  const char* text = "not measured";
  for (auto _ : state) {
    Z_WPP_LOG_TRACE(1, i, text);
    ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledTraceStatement);

// What the disabled statement should cost: a flag test and a level test.
std::atomic<uint32_t> gFlags{0};
std::atomic<uint8_t> gLevel{0};
void BM_BareFlagAndLevelTest(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    if ((gFlags.load(std::memory_order_relaxed) & 4) != 0 && gLevel.load(std::memory_order_relaxed) >= 2) {
      benchmark::DoNotOptimize(i);
    }
    ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareFlagAndLevelTest);

}  // namespace

BENCHMARK_MAIN();
