// The settings store's Get and Set of an int32 among 1000 entries, beside the same lookup and
// update written by hand: one statement of the store's own text, prepared once and then bound,
// stepped and reset per call on a connection of its own (Set's baseline is the value-id lookup
// and the update the store runs). And a NOCASE search of a multi-valued string entry beside
// the same statement by hand. Both over a file the store made, their connections set up by the
// store's schema script (WAL, synchronous=NORMAL, the file held exclusively), SQLite's memory on
// the database heap.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/DBMem.h"
#include "storage/Settings.h"

namespace {

constexpr int kEntries = 1000;
constexpr const char* kGroup = "general";

#define ZB_WHERE_ENTRY(T)                                                                                  \
  " FROM [" T "], [groups], [entries] WHERE [groups].[key] = ? AND [entries].[key] = ? AND "               \
  "[entries].[type] = ? AND [entries].[aggregate] = ? AND [entries].[group_id] = [groups].[id] AND [" T   \
  "].[entry_id] = [entries].[id]"
constexpr const char* kGet =
    "SELECT [numvals].[value], [entries].[type], [entries].[aggregate]" ZB_WHERE_ENTRY("numvals") ";";
constexpr const char* kFindId = "SELECT [numvals].[id]" ZB_WHERE_ENTRY("numvals") ";";
constexpr const char* kUpdate = "UPDATE [numvals] SET [value] = ? WHERE [id] = ?;";
constexpr const char* kFindNoCase =
    "SELECT [strvals].[id]" ZB_WHERE_ENTRY("strvals") " AND [strvals].[value] = ? COLLATE NOCASE;";
#undef ZB_WHERE_ENTRY

std::string Key(int i) { return "key " + std::to_string(i); }

// A file of kEntries int32 entries and one multi-valued string entry, made by the store.
class SettingsFile {
 public:
  explicit SettingsFile(const char* name) {
    static const bool routed = sqlite3_config(SQLITE_CONFIG_MALLOC, Z::DBSQLite::MemMethods()) == SQLITE_OK;
    (void)routed;
    folder_ = std::filesystem::temp_directory_path() / ("zsdk-bench-settings-" + std::string(name));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "zsettings.db").string();
    Z::Settings::Settings* store = Z::Settings::Settings::Create();
    store->OpenWithWriter(path_.c_str(), nullptr, true);
    for (int i = 0; i < kEntries; ++i) store->Set(kGroup, -1, Key(i).c_str(), -1, int32_t{i});
    for (int i = 0; i < 100; ++i) store->Add(kGroup, -1, "names", -1, ("Name " + std::to_string(i)).c_str());
    store->Close();
    store->Release();
  }
  ~SettingsFile() { std::filesystem::remove_all(folder_); }
  const char* Path() const { return path_.c_str(); }

 private:
  std::filesystem::path folder_;
  std::string path_;
};

// A connection of the baseline's own, set up by the store's schema script as the store's is.
sqlite3* OpenLikeTheStore(const char* path) {
  sqlite3* db = nullptr;
  sqlite3_open(path, &db);
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  sqlite3_exec(db, store->GetSchema(), nullptr, nullptr, nullptr);
  store->Release();
  return db;
}

void BindEntry(sqlite3_stmt* statement, const std::string& key, int type, int aggregate) {
  sqlite3_bind_blob(statement, 1, kGroup, 8, SQLITE_STATIC);
  sqlite3_bind_blob(statement, 2, key.c_str(), static_cast<int>(key.size() + 1), SQLITE_STATIC);
  sqlite3_bind_int64(statement, 3, type);
  sqlite3_bind_int64(statement, 4, aggregate);
}

void BM_SettingsGetInt32(benchmark::State& state) {
  SettingsFile file("get");
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  store->OpenWithWriter(file.Path(), nullptr, true);
  int i = 0;
  const std::string keys[4] = {Key(1), Key(250), Key(500), Key(999)};
  for (auto _ : state) {
    uint32_t error = 0;
    benchmark::DoNotOptimize(store->Get(kGroup, -1, keys[i++ & 3].c_str(), -1, int32_t{-1}, &error));
  }
  store->Close();
  store->Release();
}
BENCHMARK(BM_SettingsGetInt32);

void BM_HandWrittenGetInt32(benchmark::State& state) {
  SettingsFile file("rawget");
  sqlite3* db = OpenLikeTheStore(file.Path());
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, kGet, -1, &get, nullptr);
  int i = 0;
  const std::string keys[4] = {Key(1), Key(250), Key(500), Key(999)};
  for (auto _ : state) {
    BindEntry(get, keys[i++ & 3], Z::Settings::kInt32, 0);
    int32_t value = -1;
    if (sqlite3_step(get) == SQLITE_ROW) value = static_cast<int32_t>(sqlite3_column_int64(get, 0));
    benchmark::DoNotOptimize(value);
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  sqlite3_close(db);
}
BENCHMARK(BM_HandWrittenGetInt32);

void BM_SettingsSetInt32(benchmark::State& state) {
  SettingsFile file("set");
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  store->OpenWithWriter(file.Path(), nullptr, true);
  int32_t value = 0;
  const std::string key = Key(500);
  for (auto _ : state) benchmark::DoNotOptimize(store->Set(kGroup, -1, key.c_str(), -1, ++value));
  store->Close();
  store->Release();
}
BENCHMARK(BM_SettingsSetInt32);

// The group insert the store also runs is left out: the baseline knows the group exists.
void BM_HandWrittenSetInt32(benchmark::State& state) {
  SettingsFile file("rawset");
  sqlite3* db = OpenLikeTheStore(file.Path());
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, kFindId, -1, &find, nullptr);
  sqlite3_prepare_v2(db, kUpdate, -1, &update, nullptr);
  int32_t value = 0;
  const std::string key = Key(500);
  for (auto _ : state) {
    BindEntry(find, key, Z::Settings::kInt32, 0);
    if (sqlite3_step(find) == SQLITE_ROW) {
      sqlite3_bind_int64(update, 1, ++value);
      sqlite3_bind_int64(update, 2, sqlite3_column_int64(find, 0));
      benchmark::DoNotOptimize(sqlite3_step(update));
      sqlite3_reset(update);
    }
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(BM_HandWrittenSetInt32);

void BM_SettingsContainsNoCase(benchmark::State& state) {
  SettingsFile file("contains");
  Z::Settings::Settings* store = Z::Settings::Settings::Create();
  store->OpenWithWriter(file.Path(), nullptr, true);
  for (auto _ : state) benchmark::DoNotOptimize(store->Contains(kGroup, -1, "names", -1, true, "NAME 77"));
  store->Close();
  store->Release();
}
BENCHMARK(BM_SettingsContainsNoCase);

// SQLite's own NOCASE: the same answer for ASCII names.
void BM_HandWrittenContainsNoCase(benchmark::State& state) {
  SettingsFile file("rawcontains");
  sqlite3* db = OpenLikeTheStore(file.Path());
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, kFindNoCase, -1, &find, nullptr);
  const std::string names = "names";
  for (auto _ : state) {
    BindEntry(find, names, Z::Settings::kString, 1);
    sqlite3_bind_text(find, 5, "NAME 77", -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(find) == SQLITE_ROW);
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
}
BENCHMARK(BM_HandWrittenContainsNoCase);

}  // namespace

BENCHMARK_MAIN();
