#pragma once
// Shared by the storage tests: a registry root of the test's own, a small store over the
// SQLite helper, and direct looks at database files through a connection of the test's own.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "storage/DBHelper.h"
#include "storage/IDBHelperAsyncMgr.h"
#include "storage/RegHelper.h"
#include "tests/support/TempFolder.h"

namespace ZTest {

// Points the process's registry at a fresh folder for the fixture's life.
class TempRegistry {
 public:
  TempRegistry() : saved_(Platform::TestHooks::UseRegistryStore(folder_.Path().string())) {}
  ~TempRegistry() { Platform::TestHooks::UseRegistryStore(saved_); }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const TestSupport::TempFolder& Folder() const { return folder_; }

 private:
  TestSupport::TempFolder folder_;
  std::string saved_;
};

// The statements of the test store, by number.
enum StoreStatement : uint64_t {
  kInsertRow = 0,     // (id, text)
  kSelectRow = 1,     // (id) -> text
  kCountRows = 2,     // -> count
  kInsertTyped = 3,   // one value of each kind into [typed]
  kSelectOne = 4,     // a statement that returns a row
  kMaxId = 5,         // -> the largest id, or NULL
  kBadStatement = 6,  // does not compile
  kStatementCount = 7,
};

inline constexpr const char* kStoreSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS [rows] ([id] INTEGER PRIMARY KEY, [text] TEXT);"
    "CREATE INDEX IF NOT EXISTS [rows_text] ON [rows] ([text]);"
    "CREATE TABLE IF NOT EXISTS [typed] ([a], [b], [c], [d], [e], [f], [g]);";

inline const char* const kStoreStatements[kStatementCount] = {
    "INSERT INTO [rows] ([id], [text]) VALUES (?, ?);",
    "SELECT [text] FROM [rows] WHERE [id] = ?;",
    "SELECT COUNT(*) FROM [rows];",
    "INSERT INTO [typed] VALUES (?, ?, ?, ?, ?, ?, ?);",
    "SELECT 1;",
    "SELECT MAX([id]) FROM [rows];",
    "SELEKT nothing;",
};

// A store over the helper whose schema and hooks a test can change; it notes the hooks' calls.
class TestStore final : public Z::DBSQLite::DBHelper {
 public:
  ~TestStore() { Close(); }

  const char* GetSchema() override {
    ++schemaRuns;
    if (onSchema) onSchema(schemaRuns);
    return schema.c_str();
  }
  const char* const* GetStatements() override { return kStoreStatements; }
  uint64_t GetStatementCount() override { return kStatementCount; }
  uint32_t OnBeforeOpen() override {
    calls.push_back("before open");
    if (onBeforeOpen) onBeforeOpen();
    return beforeOpen;
  }
  uint32_t OnAfterOpen() override {
    calls.push_back("after open");
    return afterOpen;
  }
  uint32_t OnBeforeClose() override {
    calls.push_back("before close");
    return beforeClose;
  }
  uint32_t OnAfterClose() override {
    calls.push_back("after close");
    return afterClose;
  }

  std::string schema = kStoreSchema;
  std::function<void(int run)> onSchema;
  std::function<void()> onBeforeOpen;
  uint32_t beforeOpen = 0, afterOpen = 0, beforeClose = 0, afterClose = 0;
  int schemaRuns = 0;
  std::vector<std::string> calls;
};

// A connection of the test's own, for looking at a file beside (or after) the store.
class Peek {
 public:
  // SQLite's Windows file locks are taken per connection, not shared within the process, so a
  // read beside the store's writer can find the file locked for a moment: the peek waits for it.
  explicit Peek(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Peek() { sqlite3_close(db_); }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // The first column of the first row as an integer; -1 when the query fails.
  int64_t Integer(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }
  // Every row of the first column as text.
  std::vector<std::string> Texts(const std::string& sql) const {
    std::vector<std::string> texts;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    sqlite3_finalize(statement);
    return texts;
  }
  bool IntegrityOk() const { return Texts("PRAGMA integrity_check;") == std::vector<std::string>{"ok"}; }
  int64_t Rows() const { return Integer("SELECT COUNT(*) FROM [rows];"); }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Creates a database of `rows` rows under the store's schema, closed and checkpointed.
inline void MakeStoreFile(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, kStoreSchema, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 1; i <= rows; ++i) {
    const std::string sql = "INSERT INTO [rows] VALUES (" + std::to_string(i) + ", 'row " +
                            std::to_string(i) + " " + std::string(200, 'x') + "');";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A row insert's parameters.
inline Z::DBSQLite::BindParams* RowParams(Z::DBSQLite::IDBHelperAsyncMgr& writer, int64_t id,
                                          const char* text = "row") {
  Z::DBSQLite::BindParams* params = writer.NewBindParams();
  params->Add(Z::DBSQLite::BindParam::Int64(id));
  params->AddText(text);
  return params;
}

// Queues one row insert; the caller's list is freed here when the writer refuses it.
inline uint32_t QueueRow(Z::DBSQLite::IDBHelperAsyncMgr& writer, Z::DBSQLite::DBHelper* helper, int64_t id,
                         Z::DBSQLite::IAsyncCompletion* completion = nullptr, const char* text = "row") {
  Z::DBSQLite::BindParams* params = RowParams(writer, id, text);
  const uint32_t status = writer.AddAsyncOperation(helper, kInsertRow, params, completion);
  if (status != 0) writer.FreeBindParams(params);
  return status;
}

// Whether the registry lists the path, read afresh: a crash test's check runs in a copy of the
// test process, whose own list may be older than what the killed child wrote.
inline bool ListedInRegistry(const std::string& path) {
  Z::DBSQLite::RegHelper fresh;
  return fresh.IsCorrupt(TestSupport::Wide(path).c_str());
}

// Whether the corrupt list of the process holds the path.
inline bool Listed(const std::string& path) {
  return Z::DBSQLite::RegHelper::Instance().IsCorrupt(TestSupport::Wide(path).c_str());
}

}  // namespace ZTest
