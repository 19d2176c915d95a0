#include "storage/DBHelper.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <string>

#include "cx/Logger.h"
#include "cx/Utf8Conversion.h"
#include "platform/Runtime.h"
#include "sdk/SRWLockGuard.h"
#include "storage/DBMem.h"
#include "storage/IDBHelperAsyncMgr.h"
#include "storage/RegHelper.h"
#include "storage/SarnixDBHelperAsyncMgr.h"

namespace Z::DBSQLite {
namespace {

constexpr const char* kTag = "DBHelper";
constexpr uint64_t kOwnWriterItems = 5000;
constexpr uint32_t kOwnWriterIntervalMs = 500;

// What SQLite may leave beside a database file; a stale one could be rolled into a new file of
// the same name.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// Deletes one file; 0 when it is gone (or was never there), else the errno. A missing main file
// is still logged, as any failed deletion of it.
int Unlink(const char* path, bool logMissing) {
  Platform::SetErrno(0);
  if (Platform::_unlink(path) == 0) return 0;
  const int error = Platform::GetErrno();
  if (error != Platform::kErrnoNoEntry || logMissing) {
    CX_LOG(CX::Log::kError, kTag, "_unlink error({1}) path({2})", error, path);
  }
  return error == Platform::kErrnoNoEntry ? 0 : error;
}

}  // namespace

DBHelper::~DBHelper() {
  Close();
  DetachWriter();
  SRWExclusiveGuard guard(lock_);
  for (const InUse& entry : inUse_) {
    sqlite3_finalize(entry.first->handle);
    FreeStatement(entry.first);
  }
  inUse_.clear();
  FreeIdleStatements();
  // The connection's destructor closes what is left without waiting.
}

// The main file first: when it stays, its companions stay with it, since they may hold its
// committed pages.
int DBHelper::DeleteWithCompanions(const char* path) {
  if (const int error = Unlink(path, true); error != 0) return error;
  for (const char* suffix : kCompanions) {
    const std::string companion = std::string(path) + suffix;
    if (const int error = Unlink(companion.c_str(), false); error != 0) return error;
  }
  return 0;
}

// A name whose files cannot all be deleted stays listed, so the next open tries again.
void DBHelper::DeleteIfListed(const char* path) {
  if (path_.empty() || !RegHelper::Instance().IsCorrupt(path_.c_str())) return;
  if (DeleteWithCompanions(path) == 0) RegHelper::Instance().Remove(path_.c_str());
}

uint32_t DBHelper::Open(const char* path, IDBHelperAsyncMgr* sharedWriter) {
  if (path == nullptr) return 16;
  Close();
  connection_.onCorrupt = {};
  const uint32_t converted = Str::UTF8ToWString(path, path_);
  if (converted != 0) {
    CX_LOG(CX::Log::kWarning, kTag, "Convert db error ({1}) path({2})", converted, path);
    path_.clear();
  } else {
    connection_.onCorrupt = {&DBHelper::CorruptCallback, this};
  }
  DeleteIfListed(path);

  if (const uint32_t status = OnBeforeOpen(); status != 0) return status;
  if (const uint32_t status = OpenHandle(path); status != 0) return status;
  if (const uint32_t status = RunSchema(path); status != 0) return status;
  if (const uint32_t status = OnAfterOpen(); status != 0) {
    CloseHandle();
    return status;
  }
  if (const uint32_t status = AttachWriter(sharedWriter); status != 0) {
    CloseHandle();
    return status;
  }
  return 0;
}

// A file that is corrupt or no database at all is re-created once; a second failure is final.
uint32_t DBHelper::RunSchema(const char* path) {
  uint32_t status = connection_.Exec(GetSchema());
  if (status == 36) {
    status = Recreate(path);
    if (status == 0) status = connection_.Exec(GetSchema());
  }
  if (status != 0) CloseHandle();
  return status;
}

// A re-created file is neither entered in nor removed from the corrupt list.
uint32_t DBHelper::Recreate(const char* path) {
  CloseHandle();
  if (DeleteWithCompanions(path) != 0) return 30;
  if (const uint32_t status = OpenHandle(path); status != 0) return status;
  CX_LOG(CX::Log::kInformation, kTag, "Recreated db({1})", path);
  return 0;
}

uint32_t DBHelper::OpenHandle(const char* path) {
  SRWExclusiveGuard guard(lock_);
  return connection_.Open(path);
}

void DBHelper::CloseHandle() {
  SRWExclusiveGuard guard(lock_);
  FreeIdleStatements();
  connection_.Close();
}

uint32_t DBHelper::AttachWriter(IDBHelperAsyncMgr* sharedWriter) {
  if (sharedWriter != nullptr) {
    if (const uint32_t status = sharedWriter->Attach(this); status != 0) return status;
    writerOwned_ = false;
    writer_.store(sharedWriter, std::memory_order_release);
    return 0;
  }
  void* block = MemAlloc(sizeof(SarnixDBHelperAsyncMgr));
  if (block == nullptr) return 22;
  auto* own = new (block) SarnixDBHelperAsyncMgr();
  uint32_t status = own->Start(kOwnWriterItems, kOwnWriterIntervalMs);
  if (status == 0) status = own->Attach(this);
  if (status != 0) {
    own->~SarnixDBHelperAsyncMgr();
    MemFree(own);
    return status;
  }
  writerOwned_ = true;
  writer_.store(own, std::memory_order_release);
  return 0;
}

// Everything this helper queued is written before it lets go of the writer; what is queued
// after the flush is dropped with the detach, so nothing ever runs against a closed helper.
void DBHelper::DetachWriter() {
  IDBHelperAsyncMgr* writer = writer_.exchange(nullptr, std::memory_order_acq_rel);
  if (writer == nullptr) return;
  if (writerOwned_) {
    writer->Stop();
    auto* own = static_cast<SarnixDBHelperAsyncMgr*>(writer);
    own->~SarnixDBHelperAsyncMgr();
    MemFree(own);
  } else {
    writer->FlushAsyncOperations(this);
    writer->Detach(this);
  }
  writerOwned_ = false;
}

uint32_t DBHelper::Close() {
  if (!IsOpen()) return 18;
  if (const uint32_t status = OnBeforeClose(); status != 0) return status;
  DetachWriter();
  {
    SRWExclusiveGuard guard(lock_);
    if (!inUse_.empty()) return 28;
    FreeIdleStatements();
    connection_.Close();
  }
  OnAfterClose();
  return 0;
}

bool DBHelper::IsOpen() {
  SRWExclusiveGuard guard(lock_);
  return connection_.handle != nullptr;
}

uint32_t DBHelper::GetStatement(uint64_t number, Statement** out) {
  if (out == nullptr) return 16;
  *out = nullptr;
  SRWExclusiveGuard guard(lock_);
  if (connection_.handle == nullptr) return 18;
  if (number >= GetStatementCount()) return 16;

  Statement* statement = nullptr;
  if (number < idle_.size() && !idle_[number].empty()) {
    statement = idle_[number].front();
    idle_[number].erase(idle_[number].begin());
  } else {
    statement = NewStatement();
    if (statement == nullptr) return 22;
    const char* const* texts = GetStatements();
    const char* sql = texts != nullptr ? texts[number] : nullptr;
    statement->lastResult = sqlite3_prepare_v2(connection_.handle, sql != nullptr ? sql : "", -1,
                                               &statement->handle, nullptr);
    if (statement->lastResult != SQLITE_OK || statement->handle == nullptr) {
      sqlite3_finalize(statement->handle);
      FreeStatement(statement);
      return 13;
    }
    statement->owner = &connection_;
  }
  try {
    inUse_.emplace_back(statement, number);
  } catch (const std::bad_alloc&) {
    sqlite3_finalize(statement->handle);
    FreeStatement(statement);
    return 22;
  }
  *out = statement;
  return 0;
}

uint32_t DBHelper::ReleaseStatement(Statement* statement) {
  SRWExclusiveGuard guard(lock_);
  if (connection_.handle == nullptr) return 18;
  const auto found = std::find_if(inUse_.begin(), inUse_.end(),
                                  [statement](const InUse& entry) { return entry.first == statement; });
  if (found == inUse_.end()) return 3;
  const uint64_t number = found->second;
  *found = inUse_.back();
  inUse_.pop_back();
  statement->lastResult = sqlite3_reset(statement->handle);
  try {
    if (idle_.size() <= number) idle_.resize(number + 1);
    idle_[number].push_back(statement);
  } catch (const std::bad_alloc&) {
    // Without room in the pool the statement is simply prepared again next time.
    sqlite3_finalize(statement->handle);
    FreeStatement(statement);
  }
  return 0;
}

void DBHelper::OnCorrupt() {
  if (corruptReported_.exchange(1, std::memory_order_acq_rel) != 0) return;
  if (!path_.empty()) RegHelper::Instance().Add(path_.c_str());
}

void DBHelper::CorruptCallback(void* helper) { static_cast<DBHelper*>(helper)->OnCorrupt(); }

void DBHelper::BeginTransaction(Connection& connection, uint32_t mode, Transaction& record) {
  record.connection = &connection;
  record.mode = mode;
  record.commit = true;
  record.beginResult = connection.Exec(mode == Transaction::kImmediate ? "BEGIN IMMEDIATE TRANSACTION"
                                                                       : "BEGIN TRANSACTION");
}

void DBHelper::EndTransaction(Transaction& record) {
  if (record.connection == nullptr || record.beginResult != 0) return;
  record.connection->Exec(record.commit ? "END TRANSACTION" : "ROLLBACK TRANSACTION");
  record.connection = nullptr;
}

Statement* DBHelper::NewStatement() {
  void* block = MemAlloc(sizeof(Statement));
  return block != nullptr ? new (block) Statement() : nullptr;
}

void DBHelper::FreeStatement(Statement* statement) {
  statement->~Statement();
  MemFree(statement);
}

void DBHelper::FreeIdleStatements() {
  for (StatementQueue& queue : idle_) {
    for (Statement* statement : queue) {
      sqlite3_finalize(statement->handle);
      FreeStatement(statement);
    }
  }
  idle_.clear();
}

}  // namespace Z::DBSQLite
