// Crash safety for real: a child process queues batched writes (and opens, closes and deletes
// listed files) until it is killed with SIGKILL at a random moment; a fresh process then opens
// every file. Each open succeeds, each file passes its integrity check, and what is missing is
// at most what the writer had not committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "storage/RegHelper.h"
#include "storage/SarnixDBHelperAsyncMgr.h"
#include "tests/support/CrashTest.h"
#include "tests/support/TempFolder.h"
#include "tests/storage/StoreFixtures.h"

namespace {

using Z::DBSQLite::BorrowedStatement;
using Z::DBSQLite::SarnixDBHelperAsyncMgr;
using ZTest::TestStore;

// As the kit's stores run: WAL, synchronous=NORMAL, the file held exclusively.
constexpr const char* kCrashSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA locking_mode=EXCLUSIVE;"
    "CREATE TABLE IF NOT EXISTS [rows] ([id] INTEGER PRIMARY KEY, [text] TEXT);"
    "CREATE INDEX IF NOT EXISTS [rows_text] ON [rows] ([text]);"
    "CREATE TABLE IF NOT EXISTS [typed] ([a], [b], [c], [d], [e], [f], [g]);";

constexpr uint32_t kDefaultTrials = 12;
constexpr std::chrono::milliseconds kMaxDelay{120};

// The killed process's own choices, repeatable from the harness's seed through the delay.
uint64_t BodySeed(const TestSupport::CrashTrial& trial) {
  return (uint64_t{trial.index} << 32) ^ static_cast<uint64_t>(trial.delay.count());
}

// Rows of several lengths, so that pages fill unevenly.
void QueueRow(SarnixDBHelperAsyncMgr& writer, TestStore& store, int64_t id) {
  const std::string text = "row " + std::to_string(id) + std::string(static_cast<size_t>(id % 97), 'p');
  ZTest::QueueRow(writer, &store, id, nullptr, text.c_str());
}

int64_t MaxId(TestStore& store) {
  BorrowedStatement statement(store);
  if (statement.Borrow(ZTest::kMaxId) != 0 || statement->Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(statement->handle, 0);
}

// The first column of a query's first row as text ("" without a row).
std::string FirstText(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* column = sqlite3_column_text(statement, 0);
    if (column != nullptr) text = reinterpret_cast<const char*>(column);
  }
  sqlite3_finalize(statement);
  return text;
}

// What a fresh process finds in a store's file: it opens, passes its integrity check and is not
// listed corrupt; then `rows` (if given) judges its rows.
template <typename Rows>
std::string CheckStore(const std::string& path, Rows rows) {
  TestStore store;
  store.schema = kCrashSchema;
  if (const uint32_t status = store.Open(path.c_str(), nullptr); status != 0) {
    return path + ": open answered " + std::to_string(status);
  }
  std::string problem;
  if (FirstText(store.GetConnection().handle, "PRAGMA integrity_check;") != "ok") {
    problem = path + ": integrity check failed";
  } else {
    problem = rows(store.GetConnection().handle);
  }
  store.Close();
  if (problem.empty() && ZTest::ListedInRegistry(path)) problem = path + ": listed corrupt";
  return problem;
}

// The rows are 1..n, a prefix of the queue, with n at least the acknowledged id.
std::string CheckPrefix(const std::string& path, int64_t acked) {
  return CheckStore(path, [&](sqlite3* db) -> std::string {
    const int64_t count = std::stoll(FirstText(db, "SELECT COUNT(*) FROM [rows];"));
    const int64_t first = std::stoll(FirstText(db, "SELECT IFNULL(MIN([id]), 1) FROM [rows];"));
    const int64_t last = std::stoll(FirstText(db, "SELECT IFNULL(MAX([id]), 0) FROM [rows];"));
    if (first != 1 || count != last) {
      return path + ": rows are not a prefix of the queue (" + std::to_string(count) + " rows, ids " +
             std::to_string(first) + ".." + std::to_string(last) + ")";
    }
    if (last < acked) {
      return path + ": committed rows lost (" + std::to_string(last) + " < " + std::to_string(acked) + ")";
    }
    return "";
  });
}

// Opens a store for a killed child; says why on stderr when it cannot, and the body returns.
bool OpenOrSay(TestStore& store, const std::string& path, SarnixDBHelperAsyncMgr& writer) {
  store.schema = kCrashSchema;
  const uint32_t status = store.Open(path.c_str(), &writer);
  if (status != 0) std::fprintf(stderr, "opening %s answered %u\n", path.c_str(), status);
  return status == 0;
}

// Two stores on one writer with small batches, so that passes, flushes and reopenings are going
// on whenever the kill comes.
void QueueUntilKilled(const TestSupport::TempFolder& folder, uint64_t seed) {
  std::mt19937_64 random(seed);
  SarnixDBHelperAsyncMgr writer;
  writer.Start(40, 3);
  TestStore stores[2];
  const std::string names[2] = {"za.db", "zb.db"};
  int64_t next[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!OpenOrSay(stores[i], folder / names[i], writer)) return;
    next[i] = MaxId(stores[i]);
  }
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      const int count = 1 + static_cast<int>(random() % 60);
      for (int k = 0; k < count; ++k) QueueRow(writer, stores[i], ++next[i]);
    }
    if (random() % 4 == 0) {
      writer.FlushAll();
      for (int i = 0; i < 2; ++i) TestSupport::Acknowledge(folder / (names[i] + ".acked"), next[i]);
    }
    if (random() % 16 == 0) {
      const int i = static_cast<int>(random() % 2);
      stores[i].Close();
      TestSupport::Acknowledge(folder / (names[i] + ".acked"), next[i]);
      if (!OpenOrSay(stores[i], folder / names[i], writer)) return;
    }
  }
}

TEST(WriterCrash, KilledWriterLeavesEveryFileWholeWithItsCommittedRows) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  TestSupport::CrashTest crash("batched writer", kDefaultTrials);
  crash.Delays(std::chrono::microseconds(0), kMaxDelay);
  crash.Run([&](const TestSupport::CrashTrial& trial) { QueueUntilKilled(folder, BodySeed(trial)); },
            [&](const TestSupport::CrashTrial&) {
              const std::string problem = CheckPrefix(folder / "za.db", TestSupport::Acknowledged(folder / "za.db.acked"));
              return problem.empty() ? CheckPrefix(folder / "zb.db", TestSupport::Acknowledged(folder / "zb.db.acked")) : problem;
            });
}

// Listing the file, deleting it with its companions at the open, writing, closing: killed
// anywhere in that, the next open still finds a usable file.
void ListOpenAndWriteUntilKilled(const std::string& path) {
  SarnixDBHelperAsyncMgr writer;
  writer.Start(40, 3);
  for (int64_t id = 1;; ++id) {
    Z::DBSQLite::RegHelper::Instance().Add(TestSupport::Wide(path).c_str());
    TestStore store;
    if (!OpenOrSay(store, path, writer)) return;
    for (int k = 0; k < 50; ++k) QueueRow(writer, store, id * 100 + k);
    writer.FlushAll();
    store.Close();
  }
}

TEST(WriterCrash, KilledWhileDeletingAListedFileTheNextOpenStillSucceeds) {
  ZTest::TempRegistry registry;
  TestSupport::TempFolder folder;
  const std::string path = folder / "zlisted.db";
  TestSupport::CrashTest crash("listed file deleted at its open", kDefaultTrials);
  crash.Delays(std::chrono::microseconds(0), kMaxDelay);
  crash.Run([&](const TestSupport::CrashTrial&) { ListOpenAndWriteUntilKilled(path); },
            [&](const TestSupport::CrashTrial&) {
              // The process's list takes in what the killed child left in the registry, as a
              // process started afresh would load it.
              const std::u16string wide = TestSupport::Wide(path);
              if (ZTest::ListedInRegistry(path)) {
                Z::DBSQLite::RegHelper::Instance().Add(wide.c_str());
              } else {
                Z::DBSQLite::RegHelper::Instance().Remove(wide.c_str());
              }
              return CheckStore(path, [](sqlite3*) { return std::string(); });
            });
}

}  // namespace
