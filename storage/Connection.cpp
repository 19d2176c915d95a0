#include "storage/Connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "cx/Logger.h"

namespace Z::DBSQLite {
namespace {

constexpr const char* kTag = "DB";

// Read-write, created when missing, serialized, extended codes at open.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert(kOpenFlags == 0x2010006);

}  // namespace

Connection::~Connection() {
  // Unlike sqlite3_close, this accepts unfinalized statements: SQLite keeps the connection until
  // the last of them is finalized.
  if (handle != nullptr) sqlite3_close_v2(handle);
}

uint32_t Connection::Open(const char* path) {
  // A connection that cannot be closed stays open on its old database, and the new path is not
  // tried.
  if (Close() != 0) return 23;
  sqlite3* opened = nullptr;
  const int result = sqlite3_open_v2(path, &opened, kOpenFlags, nullptr);
  if (result != SQLITE_OK) {
    CX_LOG(CX::Log::kError, kTag, "Open error({1}) db({2})", result, path);
    // SQLite hands out a handle even when the open fails.
    sqlite3_close(opened);
    return 13;
  }
  handle = opened;
  CX_LOG(CX::Log::kDebug, kTag, "Opened db({1})", path);
  // Steps and scripts answer primary codes from here on.
  sqlite3_extended_result_codes(handle, 0);
  return 0;
}

uint32_t Connection::Close() {
  if (handle == nullptr) return 0;
  // Unfinalized statements make sqlite3_close fail and leave the connection open, so the handle is
  // kept for a later attempt.
  if (sqlite3_close(handle) != SQLITE_OK) return 23;
  handle = nullptr;
  return 0;
}

uint32_t Connection::Exec(const char* sql) {
  if (handle == nullptr) return 18;
  const int result = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) return 0;
  CX_LOG(CX::Log::kError, kTag, "Exec error({1}) exterror({2}) msg({3}) sql({4}) db({5})", result,
         sqlite3_extended_errcode(handle), sqlite3_errmsg(handle), sql != nullptr ? sql : "",
         FileName());
  // 36 sets a damaged file or one that is no database apart from other failures.
  return result == SQLITE_CORRUPT || result == SQLITE_NOTADB ? 36 : 23;
}

uint32_t Connection::QueryPragma(const char* name, int64_t* out) {
  if (handle == nullptr) return 18;
  const std::string sql = fmt::format("PRAGMA {};", name);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return 13;
  }
  uint32_t status = 0;
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    *out = sqlite3_column_int64(statement, 0);
  } else if (result != SQLITE_DONE) {
    if (result == SQLITE_CORRUPT) ReportCorrupt();
    status = 23;
  }
  sqlite3_finalize(statement);
  return status;
}

int Connection::InvokeCallback(void* connection) {
  const auto* self = static_cast<const Connection*>(connection);
  if (self == nullptr || self->progress == nullptr) return 0;
  return self->progress(self->progressArgument);
}

void Connection::ReportCorrupt() const {
  if (onCorrupt.function != nullptr) onCorrupt.function(onCorrupt.context);
}

const char* Connection::FileName() const {
  const char* name = handle != nullptr ? sqlite3_db_filename(handle, "main") : nullptr;
  // In-memory and temporary databases have no file name, so log lines show N/A.
  return name != nullptr && name[0] != '\0' ? name : "N/A";
}

}  // namespace Z::DBSQLite
