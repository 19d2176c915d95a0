// The property cache on a process start's road: a Load of a cached, unchanged file among 1,000
// (the owner's collection asked for, the key checked, one indexed SELECT over three tables, the
// blob read through the id dictionary) beside a plain prepared SELECT of a blob by the same key
// from one table and the same blob read with an in-memory dictionary; and a Save (the flagged
// properties written to their binary form, hashed, the volume's letter asked for and four
// statements queued for the writer thread) beside the binary form and one prepared insert in an
// open transaction committed every 5,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sdk/ObjectManager.h"
#include "storage/DBAsyncMgr.h"
#include "storage/DBMem.h"
#include "storage/KVSQLite.h"
#include "tests/support/MemoryIDs.h"
#include "tests/support/StandInSDK.h"
#include "values/PropsV1.h"

namespace {

// File ids run from 0 to 999. The files share one volume GUID and one journal id, so the file id
// alone tells their keys apart.
constexpr int64_t kFiles = 1000;
constexpr uint8_t kGuid[16] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71,
                               0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
constexpr int64_t kJournal = 0x1D0000C0FFEE;

// The properties the providers leave on a system DLL: its key unflagged, its facts flagged.
Z::Props::PropsV1* FileProps(int64_t fileId) {
  // Makes twelve properties: six unflagged ones that form the key and its surroundings, and six
  // flagged facts. The load benchmarks check against this total. The caller owns the returned
  // reference and releases it.
  Z::Props::PropsV1* props = Z::Props::PropsV1::Create();
  props->SetUInt32("volume.filesystem", 2);
  props->SetBlob("volume.guid", kGuid, 16);
  props->SetInt64("volume.ntfs_journal_id", kJournal);
  const std::string path = "C:\\Windows\\System32\\module-" + std::to_string(fileId) + ".dll";
  props->SetString("file.path", path.c_str());
  props->SetInt64("file.ntfs_id", fileId);
  // The USN is derived from the id, so file 5 has 0x4005. PlainStore::Insert uses the same
  // formula, and the plain read accepts a row when the two agree.
  props->SetInt64("file.ntfs_usn", 0x4000 + fileId);
  const auto flagged = [&](const char* name, const char* value) {
    props->SetString(name, value);
    props->SetFlag(name, 1);
  };
  flagged("version.product_name", "Operating System");
  flagged("version.company_name", "The Vendor");
  flagged("version.file_description", ("Module " + std::to_string(fileId)).c_str());
  flagged("signature.issued_to", "The Vendor Production PCA");
  flagged("fingerprint.sha256", "4F0B9C1D2E3A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9A0B1C2D3E");
  props->SetUInt32("file.type", 3);
  props->SetFlag("file.type", 1);
  return props;
}

// The cache started in a manager of its own over a fresh data folder.
class Cache {
 public:
  Cache()
      : folder_(std::filesystem::temp_directory_path() / "zsdk-bench-propscache"),
        manager_(Z::ObjectManager::Make(nullptr)),
        sdk_(TestSupport::StandInSDK::Make(nullptr)),
        writer_(Z::DBSQLite::DBAsyncMgr::Make(nullptr)),
        cache_(Z::PropsCache::KVSQLite::Make(nullptr)) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const std::string path = folder_.string();
    sdk_->folder.assign(path.begin(), path.end());
    writer_->Start();
    manager_->AddObject(sdk_);
    manager_->AddObject(writer_);
    manager_->AddObject(cache_);
    ok_ = cache_->Start() == 0;
  }
  // Goes down in reverse: the cache stops while the writer still runs, then the writer stops. The
  // manager lets go of its objects before the references held here are released, and the folder is
  // deleted last, once the objects that used its files are gone.
  ~Cache() {
    cache_->Stop();
    writer_->Stop();
    manager_->RemoveAll();
    manager_->Release();
    cache_->Release();
    writer_->Release();
    sdk_->Release();
    std::filesystem::remove_all(folder_);
  }
  // A constructor has no result to return, so the outcome of the cache's Start is kept for the
  // benchmarks, which skip themselves when it is false.
  bool Ok() const { return ok_; }
  Z::PropsCache::KVSQLite& Get() { return *cache_; }

 private:
  std::filesystem::path folder_;
  Z::ObjectManager* manager_;
  TestSupport::StandInSDK* sdk_;
  Z::DBSQLite::DBAsyncMgr* writer_;
  Z::PropsCache::KVSQLite* cache_;
  bool ok_ = false;
};

// These are the six names that FileProps flags. The two lists must stay in step: a fact missing
// here would survive KeyOnly and be counted as if it had been loaded.
constexpr const char* kFlagged[] = {"version.product_name", "version.company_name", "version.file_description",
                                    "signature.issued_to",  "fingerprint.sha256",   "file.type"};

// Takes a collection back to its key alone, as the process manager hands it to Load.
void KeyOnly(Z::Props::PropsV1* props) {
  for (const char* name : kFlagged) props->Remove(name);
}

// One stripped collection for each file, built ahead of the timed loops. The caller releases them.
std::vector<Z::Props::PropsV1*> Keys() {
  std::vector<Z::Props::PropsV1*> keys;
  for (int64_t i = 0; i < kFiles; ++i) {
    keys.push_back(FileProps(i));
    KeyOnly(keys.back());
  }
  return keys;
}

void BM_PropsCacheLoad(benchmark::State& state) {
  Cache cache;
  if (!cache.Ok()) return state.SkipWithError("start failed");
  for (int64_t i = 0; i < kFiles; ++i) {
    Z::Props::PropsV1* props = FileProps(i);
    cache.Get().Save(props);
    props->Release();
  }
  // Save leaves its statements to the writer thread, so the queue is drained here; otherwise the
  // first loads could look for rows that are not yet written.
  cache.Get().FlushAsyncOperations();
  std::vector<Z::Props::PropsV1*> keys = Keys();
  size_t next = 0;
  uint64_t loaded = 0;
  for (auto _ : state) {
    Z::Props::PropsV1* key = keys[next];
    next = (next + 1) % keys.size();
    // From the second round on, a key still holds the facts loaded 1,000 iterations earlier. They
    // are stripped with the clock stopped, so that each load starts from the six key properties.
    state.PauseTiming();
    KeyOnly(key);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.Get().Load(key));
    loaded += key->Count();
  }
  // A full load leaves 6 key properties and 6 facts. Over 1,000 iterations that makes 12,000; a
  // single miss would leave 11,994 and mark the run as failed, so a fast figure cannot come from
  // loads that found nothing. The keys are still released afterwards.
  if (loaded != static_cast<uint64_t>(state.iterations()) * 12) state.SkipWithError("a load gave less");
  for (Z::Props::PropsV1* key : keys) key->Release();
}
BENCHMARK(BM_PropsCacheLoad);

// One table keyed by the same three keys, over the cache's pragmas.
class PlainStore {
 public:
  PlainStore() : folder_(std::filesystem::temp_directory_path() / "zsdk-bench-propscache-plain") {
    // SQLite takes a new allocator only before the library is initialised, so this stands ahead of
    // sqlite3_open, and the static runs it once in the process however many stores are made.
    static const bool routed = sqlite3_config(SQLITE_CONFIG_MALLOC, Z::DBSQLite::MemMethods()) == SQLITE_OK;
    (void)routed;
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    sqlite3_open((folder_ / "plain.db").string().c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                 "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE [files] ([guid] BLOB, [journal] INTEGER, "
                 "[ntfs_id] INTEGER, [usn] INTEGER, [data] BLOB, PRIMARY KEY ([guid], [journal], [ntfs_id]));",
                 nullptr, nullptr, nullptr);
    // When a benchmark goes round the files again, the repeated key replaces its row instead of
    // failing, so the table stays at 1,000 rows at most.
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO [files] VALUES (?1, ?2, ?3, ?4, ?5);", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT [usn], [data] FROM [files] WHERE [guid] = ?1 AND [journal] = ?2 AND [ntfs_id] = ?3;", -1,
                       &select_, nullptr);
  }
  ~PlainStore() {
    // The statements are finalized before the close, since sqlite3_close refuses a connection that
    // still has some open.
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
    std::filesystem::remove_all(folder_);
  }
  void Insert(int64_t fileId, const uint8_t* blob, uint64_t size) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. That holds because the
    // step runs before this method returns, so the caller may free the blob right after the call.
    sqlite3_bind_blob(insert_, 1, kGuid, 16, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, kJournal);
    sqlite3_bind_int64(insert_, 3, fileId);
    sqlite3_bind_int64(insert_, 4, 0x4000 + fileId);
    sqlite3_bind_blob(insert_, 5, blob, static_cast<int>(size), SQLITE_STATIC);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
  }
  sqlite3* Db() { return db_; }
  sqlite3_stmt* Select() { return select_; }

 private:
  std::filesystem::path folder_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

void BM_PlainSelectAndRead(benchmark::State& state) {
  PlainStore store;
  TestSupport::MemoryIDs ids;
  // One transaction around the 1,000 inserts saves a commit for each row while the table is
  // filled.
  sqlite3_exec(store.Db(), "BEGIN;", nullptr, nullptr, nullptr);
  for (int64_t i = 0; i < kFiles; ++i) {
    Z::Props::PropsV1* props = FileProps(i);
    static const char* const kSkipped[] = {"file.path"};
    uint8_t* blob = nullptr;
    uint64_t size = 0;
    props->ToBinary(&ids, &blob, &size, true, kSkipped, 1);
    store.Insert(i, blob, size);
    props->FreeBinary(blob);
    props->Release();
  }
  sqlite3_exec(store.Db(), "COMMIT;", nullptr, nullptr, nullptr);
  std::vector<Z::Props::PropsV1*> keys = Keys();
  size_t next = 0;
  uint64_t loaded = 0;
  sqlite3_stmt* select = store.Select();
  for (auto _ : state) {
    Z::Props::PropsV1* key = keys[next];
    next = (next + 1) % keys.size();
    state.PauseTiming();
    KeyOnly(key);
    state.ResumeTiming();
    // A stepped statement must be reset before it takes new bindings. Doing it here, and not right
    // after the step, keeps the row's blob valid while FromBinary reads it.
    sqlite3_reset(select);
    sqlite3_bind_blob(select, 1, kGuid, 16, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, kJournal);
    sqlite3_bind_int64(select, 3, key->GetInt64("file.ntfs_id", nullptr, 0));
    // A row counts when its USN matches the one in the key. With no row or another USN the key
    // stays at 6 properties, which the check after the loop notices.
    if (sqlite3_step(select) == SQLITE_ROW &&
        sqlite3_column_int64(select, 0) == key->GetInt64("file.ntfs_usn", nullptr, 0)) {
      // Keep is true so that the key properties survive beside the 6 facts read, giving the 12
      // that are counted.
      key->FromBinary(&ids, sqlite3_column_blob(select, 1), static_cast<uint64_t>(sqlite3_column_bytes(select, 1)),
                      true);
    }
    loaded += key->Count();
  }
  if (loaded != static_cast<uint64_t>(state.iterations()) * 12) state.SkipWithError("a read gave less");
  for (Z::Props::PropsV1* key : keys) key->Release();
}
BENCHMARK(BM_PlainSelectAndRead);

void BM_PropsCacheSave(benchmark::State& state) {
  Cache cache;
  if (!cache.Ok()) return state.SkipWithError("start failed");
  std::vector<Z::Props::PropsV1*> files;
  for (int64_t i = 0; i < kFiles; ++i) files.push_back(FileProps(i));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get().Save(files[next]));
    next = (next + 1) % files.size();
  }
  // Drains the queue outside the timed loop, so the figure shows what Save costs its caller and
  // not the wait for the writer thread.
  cache.Get().FlushAsyncOperations();
  for (Z::Props::PropsV1* file : files) file->Release();
}
BENCHMARK(BM_PropsCacheSave);

void BM_PlainBinaryAndInsert(benchmark::State& state) {
  PlainStore store;
  TestSupport::MemoryIDs ids;
  std::vector<Z::Props::PropsV1*> files;
  for (int64_t i = 0; i < kFiles; ++i) files.push_back(FileProps(i));
  static const char* const kSkipped[] = {"file.path"};
  size_t next = 0;
  int64_t rows = 0;
  sqlite3_exec(store.Db(), "BEGIN;", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    Z::Props::PropsV1* file = files[next];
    next = (next + 1) % files.size();
    uint8_t* blob = nullptr;
    uint64_t size = 0;
    file->ToBinary(&ids, &blob, &size, true, kSkipped, 1);
    store.Insert(file->GetInt64("file.ntfs_id", nullptr, 0), blob, size);
    file->FreeBinary(blob);
    // The commit falls inside the timing, so its cost is spread over the rows. The count is raised
    // before the test, so the first commit comes at row 5,000, by when each of the 1,000 files has
    // been written five times.
    if (++rows % 5000 == 0) sqlite3_exec(store.Db(), "COMMIT; BEGIN;", nullptr, nullptr, nullptr);
  }
  // Closes the transaction left open by the last BEGIN, with the rows since the last full 5,000.
  sqlite3_exec(store.Db(), "COMMIT;", nullptr, nullptr, nullptr);
  for (Z::Props::PropsV1* file : files) file->Release();
}
BENCHMARK(BM_PlainBinaryAndInsert);

}  // namespace

BENCHMARK_MAIN();
