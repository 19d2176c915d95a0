// Replaying a 10,000-operation recording with no pauses into a hub stand-in that only counts:
// the driver simulator (a simulation thread loads every row into a task of its own, then a
// task thread checks each record and hands it on) beside a loop that reads the same rows
// through the recorder's filter cursor into one row and calls the stand-in directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/RecorderHarness.h"
#include "diagnostics/FLTUMSIM.h"
#include "diagnostics/TimeTravel.h"
#include "hub/DriverRecord.h"
#include "sdk/Buffer.h"
#include "tests/support/RecordTakingHub.h"

namespace {

constexpr int64_t kOperations = 10000;

std::filesystem::path Folder() { return std::filesystem::temp_directory_path() / "zsdk-bench-driver-simulator"; }

class Recorder : public BenchSupport::Recorder {
 public:
  Recorder() : BenchSupport::Recorder(Folder()) {}
};

class CountingHub final : public TestSupport::RecordTakingHub<CountingHub> {
 public:
  std::atomic<int64_t> filters{0};

  uint32_t OnFilter(const Z::QB::DriverRecord* record, uint64_t, bool, uint32_t, bool, uint64_t*) override {
    benchmark::DoNotOptimize(record);
    filters.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  uint32_t OnNotification(const Z::QB::DriverRecord*, uint64_t, uint32_t) override { return 0; }
};

// Records the operations once, on this thread, one microsecond apart; the thread's uid.
const std::string& Recording() {
  static const std::string uid = BenchSupport::RecordFilterOperations(Folder(), kOperations);
  return uid;
}

bool NoPause(void*, uint32_t, uint64_t) { return false; }

void BM_SimulatorReplay(benchmark::State& state) {
  Recording();
  Recorder recorder;
  if (!recorder.Ok()) return state.SkipWithError("start failed");
  Z::IObjectManager* owner = recorder.Get().GetOwner();
  CountingHub* hub = CountingHub::Make(nullptr);
  Z::QB::FLTUMSIM* simulator = Z::QB::FLTUMSIM::Make(nullptr);
  owner->AddObject(hub);
  owner->AddObject(simulator);
  simulator->SetPauseHook(&NoPause, nullptr);
  for (auto _ : state) {
    if (simulator->Start() != 0 || simulator->Run(nullptr, 100) != 0) return state.SkipWithError("run failed");
    simulator->WaitForReplay();
    simulator->Stop();
  }
  owner->RemoveObject(Z::QB::FLTUMSIM::kClassId);
  owner->RemoveObject(CountingHub::kClassId);
  const int64_t filters = hub->filters.load();
  simulator->Release();
  hub->Release();
  if (filters != state.iterations() * kOperations) state.SkipWithError("operations missing");
  state.SetItemsProcessed(filters);
}
// The work runs on the simulator's threads: wall time is what counts.
BENCHMARK(BM_SimulatorReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CursorLoopBaseline(benchmark::State& state) {
  const std::string& thread = Recording();
  Recorder recorder;
  if (!recorder.Ok()) return state.SkipWithError("start failed");
  CountingHub* hub = CountingHub::Make(nullptr);
  Z::Util::Buffer* data = Z::Util::Buffer::Make(nullptr);
  Z::Debug::ITimeTravel::FilterRow row;
  row.data = data;
  for (auto _ : state) {
    Z::Debug::Cursor* cursor = nullptr;
    if (recorder.Get().OpenFilters(&cursor, thread.c_str()) != 0) return state.SkipWithError("open failed");
    while (recorder.Get().NextFilter(cursor, &row) == 0) {
      hub->OnFilter(reinterpret_cast<const Z::QB::DriverRecord*>(data->GetData()), data->GetSize(),
                    row.blocking_is_enabled, row.fltum_thread_id, row.is_low_priority_thread, &row.filter_flags);
    }
    recorder.Get().CloseCursor(cursor);
  }
  const int64_t filters = hub->filters.load();
  data->Release();
  hub->Release();
  if (filters != state.iterations() * kOperations) state.SkipWithError("operations missing");
  state.SetItemsProcessed(filters);
}
BENCHMARK(BM_CursorLoopBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Folder());
  return 0;
}
