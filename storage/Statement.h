#pragma once
#include <cstdint>

#include "storage/BindParams.h"

struct sqlite3_stmt;

namespace Z::DBSQLite {

class Connection;

// A pooled prepared statement, borrowed from its DBHelper by number and given back after use
// (see BorrowedStatement). Owners read columns with the SQLite column functions on `handle`;
// they bind through the calls below, or with the SQLite bind functions at `nextIndex`,
// advancing it on success. The calls answer 18 when the record has no prepared statement.
class Statement {
 public:
  // sqlite3_clear_bindings; the next value binds to parameter 1 again.
  uint32_t ClearBindings();
  // One value at the next parameter index. 0 (the index advances); 16 for an unknown kind, a
  // text or blob copy mode other than 1-3, or a negative blob length; 23 when SQLite refuses
  // (its code kept in `lastResult`). An owned value passes to SQLite whatever the answer.
  uint32_t Bind(const BindParam& param);
  // A text at the next parameter index; kToTerminator measures it. Answers as Bind.
  uint32_t BindText(const char* text, uint64_t length, uint32_t copyMode, ValueDestructor destructor);
  uint32_t BindText16(const char16_t* text, uint64_t units, uint32_t copyMode,
                      ValueDestructor destructor);
  // Binds the list in order from parameter 1; parameters the list does not reach are cleared
  // (a null list clears them all). The list gives up each text or blob that was bound, and each
  // owned one that SQLite took over, so that BindParams::Free does not free them again. 0; else
  // the first failure as Bind answers it, the values before it bound.
  uint32_t BindAll(BindParams* params);
  // sqlite3_step, its result kept in `lastResult`; a corrupt file is reported to the
  // connection's corrupt callback. SQLITE_MISUSE without a statement.
  int Step();
  // Columns of the current row; `error` (may be null) gets 0, or 18 without a statement.
  double ColumnDouble(int column, uint32_t* error);
  const char16_t* ColumnText16(int column, uint32_t* error);

  Connection* owner = nullptr;  // set when preparation succeeded
  sqlite3_stmt* handle = nullptr;
  uint32_t prepareStatus = 0;  // 0, or 13 when preparation failed
  uint64_t nextIndex = 1;
  int32_t lastResult = 0;  // of the last prepare, bind, step, reset or finalize
};

}  // namespace Z::DBSQLite
