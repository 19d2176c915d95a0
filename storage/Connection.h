#pragma once
#include <cstdint>

struct sqlite3;

namespace Z::DBSQLite {

// One SQLite connection in serialized mode, so that every thread of its owner and the batched
// writer may use it at once (each on a statement of its own). Transactions belong to the
// connection, not to a thread: owners that run their own from several threads serialize them.
class Connection {
 public:
  // Called with `progressArgument` while a statement runs, once the owner installed
  // InvokeCallback with sqlite3_progress_handler; non-zero interrupts the statement.
  using ProgressCallback = int (*)(void* argument);
  // Told when a step finds the file corrupt.
  struct CorruptCallback {
    void (*function)(void* context) = nullptr;
    void* context = nullptr;
  };

  Connection() = default;
  // Closes a handle that is still open, waiting for nothing.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating) the file read-write, closing a previous handle first. 0; 13 when SQLite
  // cannot open it; 23 when the previous handle cannot be closed (it is kept).
  uint32_t Open(const char* path);
  // 0, also when nothing is open; 23 while statements are unfinalized (the handle is kept).
  uint32_t Close();
  // Runs a script of statements. 0; 18 not open; 36 the file is corrupt or not a database;
  // 23 any other failure (logged with the script).
  uint32_t Exec(const char* sql);
  // "PRAGMA <name>;" and the first column of its first row. 0 (the output untouched when there
  // is no row); 18 not open; 13 it does not compile; 23 the step failed (a corrupt file is
  // reported first). Only for the kit's own pragma names.
  uint32_t QueryPragma(const char* name, int64_t* out);
  // The progress handler: calls the stored callback, 0 without one.
  static int InvokeCallback(void* connection);
  // Tells the corrupt callback, when one is stored.
  void ReportCorrupt() const;
  // The main database's file name, or "N/A".
  const char* FileName() const;

  sqlite3* handle = nullptr;
  ProgressCallback progress = nullptr;
  void* progressArgument = nullptr;
  CorruptCallback onCorrupt;
};

}  // namespace Z::DBSQLite
