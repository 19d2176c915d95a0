// The logger on the caller's thread. A call filtered out by the level beside a bare relaxed
// load and compare; a formatted call to the log file output beside the same line built with
// {fmt} and written with fwrite.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cx/Logger.h"
#include "cx/OptimizedStreamOutput.h"
#include "platform/Threads.h"
#include "platform/Time.h"

namespace {

const void* const kData = reinterpret_cast<const void*>(uintptr_t{0x00007FF612345678});

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("zsdk-bench-") + std::to_string(Platform::GetCurrentProcessId()) + "-" + name))
      .string();
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void BM_FilteredLogCall(benchmark::State& state) {
  CX::Log::Logger::Instance().level = 3;
  uint32_t i = 0;
  for (auto _ : state) {
    CX_LOG(4, "Z.Bench.Logger", "Applying rules for {1} pData {2} cbsize {3}", i, kData, uint64_t{65536} + i);
    ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredLogCall);

// What the filtered call should cost: one relaxed read and a comparison.
std::atomic<uint32_t> gBareLevel{3};
void BM_BareLevelTest(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    if (4 <= gBareLevel.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(i);
    ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareLevelTest);

void BM_FileLogCall(benchmark::State& state) {
  const std::string path = TempPath("kit.log");
  std::filesystem::remove(path);
  CX::Log::Logger logger;
  logger.AddOutput(new CX::Log::OptimizedStreamOutput(Wide(path).c_str(), 0),
                   [](CX::Log::IOutput* o) { delete o; });
  uint32_t i = 0;
  for (auto _ : state) {
    logger.Log(3, "Z.Bench", "Applying rules for {1} pData {2} cbsize {3}", 4242u + i, kData, uint64_t{65536} + i);
    ++i;
  }
  logger.RemoveOutputs();  // drains the file, after the timed loop
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileLogCall);

// The same line: local time, {fmt} for the whole text, stdio's buffer and fwrite.
void BM_FmtFwriteLine(benchmark::State& state) {
  const std::string path = TempPath("fmt.log");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    state.SkipWithError("cannot open the baseline file");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    Platform::SYSTEMTIME t;
    Platform::GetLocalTime(&t);
    const std::string line = fmt::format(
        "[{:04}-{:02}-{:02}] [{:02}:{:02}:{:02}.{:03}] [INF] [{:^12}] : Applying rules for {} pData {} cbsize {}\n",
        t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, "Z.Bench", 4242u + i, kData,
        uint64_t{65536} + i);
    std::fwrite(line.data(), 1, line.size(), file);
    ++i;
  }
  std::fclose(file);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FmtFwriteLine);

// The local time alone, which both lines above pay for.
void BM_LocalTime(benchmark::State& state) {
  for (auto _ : state) {
    Platform::SYSTEMTIME t;
    Platform::GetLocalTime(&t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LocalTime);

}  // namespace

BENCHMARK_MAIN();
