/*
 * Wraps one prepared SQLite statement: binds values by position, steps it and reads columns,
 * turning SQLite results into the store's status numbers. Binding goes through Bind, which uses
 * nextIndex as a cursor and moves it on after a success; BindAll rewinds that cursor and feeds a
 * whole list through the same path. lastResult keeps the SQLite code behind a 23 or a step. Text
 * and blob ownership depends on the copy mode, so BindAll also makes the list forget pointers it
 * must no longer free.
 */
#include "storage/Statement.h"

#include <sqlite3.h>

#include "storage/Connection.h"

namespace Z::DBSQLite {
namespace {

// The SQLite destructor argument of a copy mode; false for a mode that is none of them.
bool DestructorOf(uint32_t copyMode, ValueDestructor destructor, sqlite3_destructor_type& out) {
  switch (copyMode) {
    case kCopyStatic:
      // SQLite keeps the caller's pointer, so the bytes must stay unchanged until the parameter is
      // bound again or cleared, or the statement is finalized.
      out = SQLITE_STATIC;
      return true;
    case kCopyTransient:
      // SQLite copies the bytes during the bind, so the caller may drop them right afterwards.
      out = SQLITE_TRANSIENT;
      return true;
    case kCopyOwned:
      // SQLite calls this function when it is done with the bytes. A null function is the same
      // value as SQLITE_STATIC, so nothing would then be freed.
      out = destructor;
      return true;
    default:
      return false;
  }
}

// The low 32 bits of a length, as SQLite takes it: all ones reads as -1, "to the terminator".
int LengthOf(uint64_t length) { return static_cast<int>(static_cast<uint32_t>(length)); }

bool IsBytes(uint32_t kind) { return kind == kBindText || kind == kBindText16 || kind == kBindBlob; }

}  // namespace

uint32_t Statement::ClearBindings() {
  if (handle == nullptr) return 18;
  // Sets the parameters to NULL but does not reset the statement; a stepped statement needs
  // sqlite3_reset before new values can be bound.
  sqlite3_clear_bindings(handle);
  nextIndex = 1;
  lastResult = 0;
  return 0;
}

uint32_t Statement::Bind(const BindParam& param) {
  if (handle == nullptr) return 18;
  const int index = static_cast<int>(nextIndex);
  sqlite3_destructor_type destructor = SQLITE_STATIC;
  // Refused before SQLite sees the value, so after a 16 an owned value still belongs to the
  // caller.
  if (IsBytes(param.kind) && !DestructorOf(param.copyMode, param.destructor, destructor)) return 16;
  int result = SQLITE_OK;
  switch (param.kind) {
    case kBindNull:
      result = sqlite3_bind_null(handle, index);
      break;
    case kBindInt64:
      result = sqlite3_bind_int64(handle, index, param.value.int64);
      break;
    case kBindDouble:
      result = sqlite3_bind_double(handle, index, param.value.real);
      break;
    case kBindText:
      result = sqlite3_bind_text(handle, index, static_cast<const char*>(param.value.pointer),
                                 LengthOf(param.length), destructor);
      break;
    case kBindText16: {
      // Code units to bytes; -1 stays -1.
      const int units = LengthOf(param.length);
      // A length of 3 units becomes 6 bytes. Doubling the -1 would give -2 and lose the plain "to
      // the terminator" mark.
      result = sqlite3_bind_text16(handle, index, param.value.pointer, units < 0 ? -1 : 2 * units,
                                   destructor);
      break;
    }
    case kBindBlob:
      // SQLite leaves a negative blob length undefined.
      if (LengthOf(param.length) < 0) return 16;
      result = sqlite3_bind_blob(handle, index, param.value.pointer, LengthOf(param.length), destructor);
      break;
    case kBindInt32:
      result = sqlite3_bind_int(handle, index, param.value.int32);
      break;
    default:
      return 16;
  }
  // The index stays put, so the next Bind aims at the same parameter. Binding past the last
  // parameter also ends here, as SQLite refuses the index.
  if (result != SQLITE_OK) {
    lastResult = result;
    return 23;
  }
  ++nextIndex;
  return 0;
}

uint32_t Statement::BindText(const char* text, uint64_t length, uint32_t copyMode,
                             ValueDestructor destructor) {
  return Bind(BindParam::Text(text, length, copyMode, destructor));
}

uint32_t Statement::BindText16(const char16_t* text, uint64_t units, uint32_t copyMode,
                               ValueDestructor destructor) {
  return Bind(BindParam::Text16(text, units, copyMode, destructor));
}

// A list that binds every parameter replaces each old value anyway, so the clearing is skipped.
uint32_t Statement::BindAll(BindParams* params) {
  if (handle == nullptr) return 18;
  const uint64_t values = params != nullptr ? params->Size() : 0;
  // With three parameters and a list of two, the third would keep its value from the previous use,
  // so the old values are cleared first.
  if (values < static_cast<uint64_t>(sqlite3_bind_parameter_count(handle))) {
    ClearBindings();
  } else {
    nextIndex = 1;
    lastResult = 0;
  }
  if (params == nullptr) return 0;
  for (BindParam& param : *params) {
    const uint32_t status = Bind(param);
    // SQLite frees an owned value even when it refuses the bind, so the list must not.
    const bool handedOver = status == 0 || (status == 23 && param.copyMode == kCopyOwned);
    // A static or transient value that was refused keeps its pointer, and so does anything
    // answered with 16; the list remains responsible for those.
    if (IsBytes(param.kind) && handedOver) {
      param.value.pointer = nullptr;
      param.length = 0;
    }
    if (status != 0) return status;
  }
  return 0;
}

int Statement::Step() {
  if (handle == nullptr) return SQLITE_MISUSE;
  lastResult = sqlite3_step(handle);
  // The owner is set only after a successful preparation, hence the null check. The result is
  // still returned, so the caller sees the failure too.
  if (lastResult == SQLITE_CORRUPT && owner != nullptr) owner->ReportCorrupt();
  return lastResult;
}

double Statement::ColumnDouble(int column, uint32_t* error) {
  // The returned 0.0 can also be a real column value; `error` tells the two apart.
  if (error != nullptr) *error = handle == nullptr ? 18 : 0;
  return handle == nullptr ? 0.0 : sqlite3_column_double(handle, column);
}

const char16_t* Statement::ColumnText16(int column, uint32_t* error) {
  if (error != nullptr) *error = handle == nullptr ? 18 : 0;
  if (handle == nullptr) return nullptr;
  // SQLite owns this text: copy it before the next step, reset or conversion of the column. A NULL
  // column gives null with `error` 0.
  return static_cast<const char16_t*>(sqlite3_column_text16(handle, column));
}

}  // namespace Z::DBSQLite
