// Batched inserts through the writer (queue a batch of rows, then flush) beside a plain loop of
// one prepared insert bound, stepped and reset per row inside one transaction per batch of the
// same size; both over the same schema in WAL mode with synchronous=NORMAL, SQLite's memory on
// the database heap as the kit runs it. And the statement pool's borrow and return beside
// preparing and finalizing the statement each time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/DBHelper.h"
#include "storage/DBMem.h"
#include "storage/SarnixDBHelperAsyncMgr.h"

namespace {

using Z::DBSQLite::BindParam;
using Z::DBSQLite::BindParams;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA locking_mode=EXCLUSIVE;"
    "CREATE TABLE IF NOT EXISTS [files] ([id] INTEGER PRIMARY KEY, [usn] INTEGER, [path] TEXT);";
constexpr const char* kInsert = "INSERT INTO [files] ([usn], [path]) VALUES (?, ?);";
const char* const kStatements[] = {kInsert};
constexpr const char* kPath = "C:\\Windows\\System32\\drivers\\etc\\hosts.example.txt";

class BenchStore final : public Z::DBSQLite::DBHelper {
 public:
  ~BenchStore() { Close(); }
  const char* GetSchema() override { return kSchema; }
  const char* const* GetStatements() override { return kStatements; }
  uint64_t GetStatementCount() override { return 1; }
};

// A fresh database file per benchmark run, removed afterwards.
class TempDatabase {
 public:
  explicit TempDatabase(const char* name) {
    // SQLite's memory goes where the kit's plug-in puts it, before SQLite first runs.
    static const bool routed = sqlite3_config(SQLITE_CONFIG_MALLOC, Z::DBSQLite::MemMethods()) == SQLITE_OK;
    (void)routed;
    folder_ = std::filesystem::temp_directory_path() / ("zsdk-bench-" + std::string(name));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "bench.db").string();
  }
  ~TempDatabase() { std::filesystem::remove_all(folder_); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

void BM_WriterBatchedInserts(benchmark::State& state) {
  const int64_t batch = state.range(0);
  TempDatabase database("writer");
  Z::DBSQLite::SarnixDBHelperAsyncMgr writer;
  writer.Start(5000, 500);
  BenchStore store;
  if (store.Open(database.Path(), &writer) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t usn = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      BindParams* params = writer.NewBindParams();
      params->Add(BindParam::Int64(++usn));
      params->AddText(kPath);
      writer.AddAsyncOperation(&store, 0, params, nullptr);
    }
    writer.FlushAll();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  store.Close();
  writer.Stop();
}
BENCHMARK(BM_WriterBatchedInserts)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: what a store would do on its own thread with the connection to itself.
void BM_PlainLoopInserts(benchmark::State& state) {
  const int64_t batch = state.range(0);
  TempDatabase database("plain");
  sqlite3* db = nullptr;
  sqlite3_open(database.Path(), &db);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  int64_t usn = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < batch; ++i) {
      sqlite3_bind_int64(insert, 1, ++usn);
      sqlite3_bind_text(insert, 2, kPath, -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_PlainLoopInserts)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PoolBorrowAndReturn(benchmark::State& state) {
  TempDatabase database("pool");
  BenchStore store;
  if (store.Open(database.Path(), nullptr) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    Z::DBSQLite::Statement* statement = nullptr;
    store.GetStatement(0, &statement);
    benchmark::DoNotOptimize(statement);
    store.ReleaseStatement(statement);
  }
  store.Close();
}
BENCHMARK(BM_PoolBorrowAndReturn);

void BM_PrepareEachTime(benchmark::State& state) {
  TempDatabase database("prepare");
  sqlite3* db = nullptr;
  sqlite3_open(database.Path(), &db);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &statement, nullptr);
    benchmark::DoNotOptimize(statement);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_PrepareEachTime);

}  // namespace

BENCHMARK_MAIN();
