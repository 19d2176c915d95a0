// Reading a recording back: the filter rows of a 10,000-operation recording through the SQLite
// recorder's filter cursor (a pooled statement, each row's MD5 text and driver record copied
// into the caller's row and buffer) beside the same query stepped with plain sqlite3_step on a
// connection of its own, copying the same columns into a std::string and a std::vector.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/RecorderHarness.h"
#include "diagnostics/TimeTravel.h"
#include "hub/DriverRecord.h"
#include "sdk/Buffer.h"
#include "tests/support/RecordBuilder.h"

namespace {

constexpr int64_t kOperations = 10000;

// The filters query of the recorder, as it stands in its statement table.
constexpr const char* kFiltersQuery =
    "SELECT [f].[id], [f].[timestamp], [f].[fltum_thread_id], [f].[blocking_is_enabled], "
    "[f].[is_low_priority_thread], [f].[filter_flags], [f].[operation_type], [f].[trigger_event_or_log],    "
    "[f].[operation_class_id], [f].[operation_id], [f].[operation_uid], [f].[operation_flags], [f].[actions],    "
    "[o].[md5], [o].[data] FROM [filters] [f] INNER JOIN [objects] [o] ON [o].[id] = [f].[object_id]    WHERE "
    "[f].[thread_id] = (SELECT [t].[id] FROM [threads] [t] WHERE [t].[uid] = ?1);";

std::filesystem::path Folder() { return std::filesystem::temp_directory_path() / "zsdk-bench-timetravel-cursors"; }

class Recorder : public BenchSupport::Recorder {
 public:
  Recorder() : BenchSupport::Recorder(Folder()) {}
};

// Records the operations once, on this thread; the uid of the thread that recorded them.
const std::string& Recording() {
  static const std::string uid = BenchSupport::RecordFilterOperations(Folder(), kOperations);
  return uid;
}

void BM_CursorReadBack(benchmark::State& state) {
  const std::string& thread = Recording();
  Recorder recorder;
  if (!recorder.Ok()) return state.SkipWithError("start failed");
  Z::Util::Buffer* data = Z::Util::Buffer::Make(nullptr);
  Z::Debug::ITimeTravel::FilterRow row;
  row.data = data;
  int64_t rows = 0;
  for (auto _ : state) {
    Z::Debug::Cursor* cursor = nullptr;
    if (recorder.Get().OpenFilters(&cursor, thread.c_str()) != 0) return state.SkipWithError("open failed");
    while (recorder.Get().NextFilter(cursor, &row) == 0) {
      benchmark::DoNotOptimize(data->GetData());
      ++rows;
    }
    recorder.Get().CloseCursor(cursor);
  }
  data->Release();
  if (rows != state.iterations() * kOperations) state.SkipWithError("rows missing");
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_CursorReadBack)->Unit(benchmark::kMillisecond);

void BM_SqliteStepReadBack(benchmark::State& state) {
  const std::string& thread = Recording();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((Folder() / "ztt.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return state.SkipWithError("open failed");
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, kFiltersQuery, -1, &select, nullptr);
  std::string md5;
  std::vector<uint8_t> data;
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(select);
    sqlite3_bind_text(select, 1, thread.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 2));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 3));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 4));
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 5));
      md5.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 13)),
                 static_cast<size_t>(sqlite3_column_bytes(select, 13)));
      const void* bytes = sqlite3_column_blob(select, 14);
      data.resize(static_cast<size_t>(sqlite3_column_bytes(select, 14)));
      std::memcpy(data.data(), bytes, data.size());
      benchmark::DoNotOptimize(data.data());
      ++rows;
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (rows != state.iterations() * kOperations) state.SkipWithError("rows missing");
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_SqliteStepReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Folder());
  return 0;
}
