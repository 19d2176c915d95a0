// The identifier generator: a known pair answered from memory, in a domain of 16, 1,024 and
// 65,536 identifiers that share a long prefix, beside a std::unordered_map from domain and
// bytes to identifier; and a new pair (one SELECT, then an immediate transaction with the
// domain look-up and the insert) beside a plain prepared insert in its own transaction over
// the same schema and pragmas.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/DBMem.h"
#include "storage/IDGen.h"
#include "tests/support/StandInSDK.h"

namespace {

// A file-like text of the length the recorder's ids take.
std::string Data(int64_t i) { return "C:\\Windows\\System32\\drivers\\module-" + std::to_string(i) + ".sys"; }

// The generator started in a manager of its own over a fresh data folder of that name.
class Generator {
 public:
  explicit Generator(const char* folder)
      : folder_(std::filesystem::temp_directory_path() / folder),
        manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)),
        gen_(Z::Util::IDGen::Make(nullptr)) {
    // Leftovers of an interrupted run would make pairs already known, so the folder is emptied
    // before anything opens a database in it.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const std::string path = folder_.string();
    sdk_->folder.assign(path.begin(), path.end());
    writer_->Start();
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    manager_->AddObject(gen_);
    // Comes last: by now the folder is set, the writer is started and all three objects are in the
    // manager. Ok() reports the result of this call alone.
    ok_ = gen_->Start() == 0;
  }
  ~Generator() {
    // The generator stops before the writer, the reverse of the start. The manager then lets go of
    // its objects, the references from Make are released, and the folder is deleted only after
    // that.
    gen_->Stop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    gen_->Release();
    writer_->Release();
    sdk_->Release();
    std::filesystem::remove_all(folder_);
  }
  bool Ok() const { return ok_; }
  Z::Util::IDGen& Gen() { return *gen_; }

 private:
  std::filesystem::path folder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  Z::Util::IDGen* gen_;
  bool ok_ = false;
};

// One generator for every size, each size a domain of its own, filled once: 65,536 new pairs
// take a while.
Generator& Filled() {
  static Generator generator("zsdk-bench-idgen-known");
  // A static's initialiser runs once, so the 16 + 1,024 + 65,536 = 66,576 pairs are stored on the
  // first call, and later calls return the same generator.
  static const bool filled = [] {
    for (const int64_t count : {16, 1024, 65536}) {
      const std::string domain = "modules" + std::to_string(count);
      for (int64_t i = 0; i < count; ++i) {
        const std::string bytes = Data(i);
        uint64_t id = 0;
        if (generator.Gen().GetID(&id, domain.c_str(), bytes.data(), bytes.size()) != 0) return false;
      }
    }
    return generator.Ok();
  }();
  (void)filled;
  return generator;
}

void BM_IDGenKnownPair(benchmark::State& state) {
  Generator& generator = Filled();
  if (!generator.Ok()) return state.SkipWithError("start failed");
  const int64_t count = state.range(0);
  // Must spell the domain as Filled does, and the count must be one of its three sizes; otherwise
  // the loop would ask for pairs that were never stored.
  const std::string domain = "modules" + std::to_string(count);
  std::vector<std::string> data;
  // The texts are built ahead, so the loop times the look-up and not the string making.
  for (int64_t i = 0; i < count; ++i) data.push_back(Data(i));
  size_t next = 0;
  for (auto _ : state) {
    const std::string& bytes = data[next];
    // Walks all the pairs in a ring: with 16 of them, index 15 is followed by 0.
    next = (next + 1) % data.size();
    uint64_t id = 0;
    benchmark::DoNotOptimize(generator.Gen().GetID(&id, domain.c_str(), bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_IDGenKnownPair)->Arg(16)->Arg(1024)->Arg(65536);

void BM_HashMapKnownPair(benchmark::State& state) {
  const int64_t count = state.range(0);
  std::unordered_map<std::string, std::unordered_map<std::string, uint64_t>> ids;
  std::vector<std::string> data;
  for (int64_t i = 0; i < count; ++i) {
    data.push_back(Data(i));
    // Identifiers run from 1 to count. The map keeps its own copy of each text, so a hit compares
    // bytes held in two places.
    ids["modules"][data.back()] = static_cast<uint64_t>(i + 1);
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::string& bytes = data[next];
    next = (next + 1) % data.size();
    const auto domain = ids.find("modules");
    // Neither look-up is checked against end(), which holds because each text in data was inserted
    // above under this one domain.
    benchmark::DoNotOptimize(domain->second.find(bytes)->second);
  }
}
BENCHMARK(BM_HashMapKnownPair)->Arg(16)->Arg(1024)->Arg(65536);

void BM_IDGenNewPair(benchmark::State& state) {
  // Local and not static: the library may call this function several times with growing iteration
  // counts, and i restarts at 0 each time. The fresh folder is what keeps those pairs new.
  Generator generator("zsdk-bench-idgen-new");
  if (!generator.Ok()) return state.SkipWithError("start failed");
  int64_t i = 0;
  for (auto _ : state) {
    // Building the text is inside the timing, as it is in BM_SqliteInsertInTransaction, so both
    // carry the same cost.
    const std::string bytes = Data(++i);
    uint64_t id = 0;
    benchmark::DoNotOptimize(generator.Gen().GetID(&id, "modules", bytes.data(), bytes.size()));
  }
}
BENCHMARK(BM_IDGenNewPair);

void BM_SqliteInsertInTransaction(benchmark::State& state) {
  // SQLite accepts this setting only before it is initialised, so the call stands ahead of
  // sqlite3_open and is made once. If SQLite is already running, the call is refused and the
  // allocator stays as it was.
  static const bool routed = sqlite3_config(SQLITE_CONFIG_MALLOC, Z::DBSQLite::MemMethods()) == SQLITE_OK;
  (void)routed;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zsdk-bench-idgen-plain";
  // An old database would already hold these texts, and the unique index would reject them with
  // the same domain.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  sqlite3_open((folder / "plain.db").string().c_str(), &db);
  // The order matters: the page size has to be set before the switch to WAL and before the first
  // table, since it cannot change once the database is in WAL mode.
  sqlite3_exec(db,
               "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
               "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE [ids] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
               "[data] BLOB NOT NULL, [domain_id] INTEGER, [flt_start_time] INTEGER NOT NULL); "
               "CREATE UNIQUE INDEX [ids_data_domain_id_idx] ON [ids] ([data], [domain_id]);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO [ids] ([data], [domain_id], [flt_start_time]) VALUES (?, 1, 7);", -1, &insert,
                     nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    const std::string bytes = Data(++i);
    sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr);
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so bytes must outlive the
    // step. The binding survives the reset, but the next iteration replaces it before stepping
    // again.
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(insert));
    // A statement that has been stepped must be reset before it takes a new binding.
    sqlite3_reset(insert);
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SqliteInsertInTransaction);

}  // namespace

BENCHMARK_MAIN();
