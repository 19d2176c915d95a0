// The SQLite recorder: recording one filter request on the caller's thread (MD5 of the record,
// a private copy, three queued statements; the shared writer runs them meanwhile) beside doing
// the same two inserts by hand with prepared statements, each request in its own transaction,
// over the recorder's own file and schema.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/RecorderHarness.h"
#include "diagnostics/TimeTravel.h"
#include "hub/DriverRecord.h"
#include "storage/DBMem.h"
#include "tests/support/RecordBuilder.h"

namespace {

// Bounds the writer's queue: the caller outruns the writer, and every queued record is a copy.
constexpr int64_t kIterations = 20000;

TestSupport::BuiltRecord Request() {
  return TestSupport::RecordBuilder()
      .Class(1)
      .Id(3)
      .Pre()
      .Process(4242)
      .Actions(5)
      .VerdictPerAction()
      .ProcessUid(std::vector<uint8_t>(16, 0xAB))
      .ProcessPath(u"C:\\Program Files\\Vendor\\Product\\app.exe")
      .Value(TestSupport::TypedValue::WString(u"\\Device\\HarddiskVolume3\\Users\\me\\Documents\\report.docx"))
      .Value(TestSupport::TypedValue::UInt32(0x120089))
      .Build();
}

// The recorder over a fresh folder of its own, removed once the recorder has stopped.
class Recorder {
 public:
  Recorder() : folder_(Fresh()), recorder_(std::make_unique<BenchSupport::Recorder>(folder_)) {}
  ~Recorder() {
    recorder_.reset();
    std::filesystem::remove_all(folder_);
  }
  bool Ok() const { return recorder_->Ok(); }
  Z::Debug::TimeTravel& Get() { return recorder_->Get(); }
  std::filesystem::path File() const { return folder_ / "ztt.db"; }

 private:
  static std::filesystem::path Fresh() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zsdk-bench-timetravel";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
  }

  std::filesystem::path folder_;
  std::unique_ptr<BenchSupport::Recorder> recorder_;
};

void BM_RecordFilterRequest(benchmark::State& state) {
  Recorder recorder;
  if (!recorder.Ok()) return state.SkipWithError("start failed");
  TestSupport::BuiltRecord record = Request();
  uint64_t uid = 0;
  for (auto _ : state) {
    // Every request a new record, as the driver's operation uids make them.
    record.Put<uint64_t>(offsetof(Z::QB::DriverRecord, OperationUID), ++uid);
    benchmark::DoNotOptimize(
        recorder.Get().RecordOperation(record.Record(), record.Size(), 7, true, true, false, 0, 0, uid));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.Size()));
}
BENCHMARK(BM_RecordFilterRequest)->Iterations(kIterations);

// The recorder's file is made by the recorder once, then written by hand: the object and the
// filter row of one request, prepared once, in one transaction per request.
void BM_SqliteRecordByHand(benchmark::State& state) {
  std::filesystem::path file;
  {
    Recorder recorder;
    if (!recorder.Ok()) return state.SkipWithError("start failed");
    TestSupport::BuiltRecord first = Request();
    recorder.Get().RecordOperation(first.Record(), first.Size(), 7, true, true, false, 0, 0, 1);
    recorder.Get().Stop();
    file = std::filesystem::temp_directory_path() / "zsdk-bench-timetravel-hand.db";
    std::filesystem::copy_file(recorder.File(), file, std::filesystem::copy_options::overwrite_existing);
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.string().c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA locking_mode=EXCLUSIVE;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* object = nullptr;
  sqlite3_stmt* filter = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO [objects] ([type], [md5], [data]) VALUES (3, ?1, ?2);", -1, &object,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO [filters] ([timestamp], [thread_id], [operation_uid], [object_id]) VALUES (?1, 1, "
                     "?1, (SELECT [id] FROM [objects] WHERE [type] = 3 AND [md5] = ?2));",
                     -1, &filter, nullptr);
  TestSupport::BuiltRecord record = Request();
  uint64_t uid = 0;
  for (auto _ : state) {
    record.Put<uint64_t>(offsetof(Z::QB::DriverRecord, OperationUID), ++uid);
    const std::string md5 = std::to_string(uid);
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_text(object, 1, md5.c_str(), static_cast<int>(md5.size()), SQLITE_STATIC);
    sqlite3_bind_blob(object, 2, record.Record(), static_cast<int>(record.Size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(object));
    sqlite3_reset(object);
    sqlite3_bind_int64(filter, 1, static_cast<int64_t>(uid));
    sqlite3_bind_text(filter, 2, md5.c_str(), static_cast<int>(md5.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(filter));
    sqlite3_reset(filter);
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.Size()));
  sqlite3_finalize(object);
  sqlite3_finalize(filter);
  sqlite3_close(db);
  std::filesystem::remove(file);
}
BENCHMARK(BM_SqliteRecordByHand)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
