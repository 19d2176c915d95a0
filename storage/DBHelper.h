#pragma once
// The base of every component that keeps an SQLite file: it owns one connection, runs the
// owner's schema script at open, hands out the owner's numbered statements from a pool, and
// attaches the helper to a batched writer through which the owner queues its writes.
//
// An owner derives from DBHelper beside its Object base and supplies:
//   - GetSchema: the schema script (PRAGMA lines, CREATE ... IF NOT EXISTS), run at every open;
//   - GetStatements and GetStatementCount: its table of SQL texts, indexed by statement number;
//   - optionally the open and close hooks.
// It opens with a UTF-8 path and, normally, the shared writer ("Z.DBSQLite.IDBAsyncMgr"); without
// one the helper runs a writer of its own. It must give back every statement it borrowed, on
// every path, before Close (BorrowedStatement does that), step through Statement::Step or report
// SQLITE_CORRUPT itself (GetConnection().ReportCorrupt()), and call Close in its own destructor
// so that its close hooks run.
//
// A read on the caller's thread, and a write queued for the writer:
//
//   BorrowedStatement select(*this);
//   if (uint32_t status = select.Borrow(kSelectFile); status != 0) return status;
//   sqlite3_bind_int64(select->handle, 1, fileId);
//   if (select->Step() == SQLITE_ROW) usn = sqlite3_column_int64(select->handle, 0);
//
//   IDBHelperAsyncMgr* writer = GetWriter();
//   BindParams* params = writer->NewBindParams();
//   params->Add(BindParam::Int64(fileId));
//   params->AddText(path);
//   if (writer->AddAsyncOperation(this, kInsertFile, params, nullptr) != 0) writer->FreeBindParams(params);
//
// Corrupt files: a step that finds the file corrupt puts it on the registry's corrupt list
// (RegHelper); the next Open of that path deletes it, with its "-wal", "-shm" and "-journal"
// companions, and starts from the schema. A schema run that finds the file corrupt or not a
// database re-creates it once, at once.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "cx/WideString.h"
#include "platform/Synchronization.h"
#include "sdk/STLAlloc.h"
#include "storage/Connection.h"
#include "storage/Statement.h"

namespace Z::DBSQLite {

class IDBHelperAsyncMgr;

// The record of a transaction on a connection: BeginTransaction fills it, EndTransaction ends
// it with END when `commit` is still set and ROLLBACK when it was cleared, and does nothing when
// the BEGIN failed.
struct Transaction {
  static constexpr uint32_t kDeferred = 0;
  static constexpr uint32_t kImmediate = 2;

  Connection* connection = nullptr;
  uint32_t mode = kDeferred;
  bool commit = false;
  uint32_t beginResult = 18;
};

class DBHelper {
 public:
  DBHelper() = default;
  DBHelper(const DBHelper&) = delete;
  DBHelper& operator=(const DBHelper&) = delete;

  // The schema script, UTF-8; run with Exec at open and again after a re-creation.
  virtual const char* GetSchema() = 0;
  // The owner's SQL texts, indexed by statement number, and their count.
  virtual const char* const* GetStatements() = 0;
  virtual uint64_t GetStatementCount() = 0;
  // Before the connection opens; non-zero stops Open, which answers it.
  virtual uint32_t OnBeforeOpen() { return 0; }
  // After the schema ran: the place to register collations and SQL functions; non-zero closes
  // the handle and Open answers it.
  virtual uint32_t OnAfterOpen() { return 0; }
  // First thing of Close on an open helper; non-zero stops Close, which answers it.
  virtual uint32_t OnBeforeClose() { return 0; }
  // Last thing of Close, after the handle closed; its answer is ignored.
  virtual uint32_t OnAfterClose() { return 0; }

  // Opens the file (closing first), deleting it first when it is listed corrupt, runs the
  // schema and attaches to the writer: the shared one given, or one of its own (5000 items,
  // 500 ms). 0; 16 no path; 13 SQLite cannot open it; 36 the schema finds it corrupt even
  // after a re-creation; 30 a corrupt file cannot be deleted; 23 another schema failure or
  // the writer cannot start; a hook's non-zero answer. Any failure leaves the helper closed.
  uint32_t Open(const char* path, IDBHelperAsyncMgr* sharedWriter);
  // Writes what this helper queued (stopping a writer of its own, flushing the shared one),
  // detaches from the writer, then finalizes the statements and closes the file. 0; 18 not
  // open; 28 statements are still borrowed (the file stays open, the writer detached); a
  // non-zero OnBeforeClose (nothing changed).
  uint32_t Close();

  // Borrows statement `number`, prepared on first use and then reused; two borrowers at once
  // get two statements. 0; 18 not open; 16 number out of range; 22 no memory; 13 it does not
  // compile. Nothing is handed out on failure.
  uint32_t GetStatement(uint64_t number, Statement** out);
  // Gives a statement back: it is reset (bindings kept) and queued for the next borrower of
  // its number. 0; 18 not open; 3 not one handed out by this helper.
  uint32_t ReleaseStatement(Statement* statement);
  // Puts the file on the corrupt list, once in the helper's life. The file is not touched now.
  void OnCorrupt();

  // "BEGIN IMMEDIATE TRANSACTION" in mode 2, "BEGIN TRANSACTION" in any other.
  static void BeginTransaction(Connection& connection, uint32_t mode, Transaction& record);
  static void EndTransaction(Transaction& record);

  bool IsOpen();
  Connection& GetConnection() { return connection_; }
  // The path as Open converted it, empty when that failed.
  const WString& GetPath() const { return path_; }
  // The attached writer, null while closed.
  IDBHelperAsyncMgr* GetWriter() const { return writer_.load(std::memory_order_acquire); }

 protected:
  // Runs Close and then frees whatever Close left: statements still borrowed, the handle.
  ~DBHelper();

 private:
  using StatementQueue = std::vector<Statement*, ZMem::STLAlloc<Statement*, ZMem::kStl>>;
  using InUse = std::pair<Statement*, uint64_t>;

  // Deletes the file and its companions; 0, or the errno of the first one that stayed.
  static int DeleteWithCompanions(const char* path);
  // Deletes a listed file before it opens; the name leaves the list once the files are gone.
  void DeleteIfListed(const char* path);
  // Closes the handle, deletes the files and opens anew. 0; 30 a file cannot be deleted; 13.
  uint32_t Recreate(const char* path);
  uint32_t RunSchema(const char* path);
  // The handle changes under the pool's lock, so that borrowers see it open or closed.
  uint32_t OpenHandle(const char* path);
  void CloseHandle();
  uint32_t AttachWriter(IDBHelperAsyncMgr* sharedWriter);
  void DetachWriter();
  static void CorruptCallback(void* helper);
  static Statement* NewStatement();
  static void FreeStatement(Statement* statement);
  // Finalizes and frees every idle statement; under the lock.
  void FreeIdleStatements();

  Connection connection_;
  WString path_;
  // Idle statements by number, served first in, first out.
  std::vector<StatementQueue, ZMem::STLAlloc<StatementQueue, ZMem::kStl>> idle_;
  // Every statement handed out and not yet given back, with its number.
  std::vector<InUse, ZMem::STLAlloc<InUse, ZMem::kStl>> inUse_;
  std::atomic<IDBHelperAsyncMgr*> writer_{nullptr};
  bool writerOwned_ = false;
  // Guards the pool: taken by borrowing (preparation included) and returning, never by a step.
  Platform::SRWLOCK lock_;
  std::atomic<uint64_t> corruptReported_{0};
};

// A statement borrowed for a scope: given back on every way out.
class BorrowedStatement {
 public:
  explicit BorrowedStatement(DBHelper& helper) : helper_(helper) {}
  ~BorrowedStatement() { Release(); }
  BorrowedStatement(const BorrowedStatement&) = delete;
  BorrowedStatement& operator=(const BorrowedStatement&) = delete;

  // Borrows statement `number` (giving back one held before); answers as GetStatement.
  uint32_t Borrow(uint64_t number) {
    Release();
    return helper_.GetStatement(number, &statement_);
  }
  void Release() {
    if (statement_ != nullptr) helper_.ReleaseStatement(statement_);
    statement_ = nullptr;
  }
  // Hands the statement over: the caller gives it back (ReleaseStatement) from then on.
  Statement* Detach() {
    Statement* statement = statement_;
    statement_ = nullptr;
    return statement;
  }
  Statement* Get() const { return statement_; }
  Statement* operator->() const { return statement_; }

 private:
  DBHelper& helper_;
  Statement* statement_ = nullptr;
};

// A transaction for a scope on a helper's connection. Clear the commit with Rollback to undo.
class ScopedTransaction {
 public:
  ScopedTransaction(Connection& connection, uint32_t mode) {
    DBHelper::BeginTransaction(connection, mode, record_);
  }
  ~ScopedTransaction() { DBHelper::EndTransaction(record_); }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  // The status of the BEGIN.
  uint32_t Status() const { return record_.beginResult; }
  void Rollback() { record_.commit = false; }

 private:
  Transaction record_;
};

}  // namespace Z::DBSQLite
