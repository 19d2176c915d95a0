/*
 * Stores typed values in an SQLite file under a group name and a key. The Set and Add overloads
 * funnel into Write, Get into ReadScalar or ReadObject, Contains into Find, and the deleting calls
 * into RunDeletes. These share one numbered statement table, in which TableOf picks the member for
 * the value's type. An entry is either single-valued (aggregate 0, made by Set and read by Get) or
 * multi-valued (aggregate 1, searched by Contains and walked by NewIterator). The store must be
 * open first, since the statements run on its connection.
 */
#include "storage/Settings.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "cx/FSHelper.h"
#include "platform/CharCase.h"
#include "sdk/ClassRegistry.h"
#include "storage/SQLTextFunctions.h"
#include "storage/SettingsValues.h"

namespace Z::Settings {
namespace {

using DBSQLite::BindParam;
using DBSQLite::BorrowedStatement;

// Ties the class id to Settings::Factory. No code below refers to it by name, so removing it would
// not show up as a compile error.
const SDK::ClassRegistration kRegistration{Settings::kClassId, &Settings::Factory};

// The file format: run after every open.
constexpr const char* kSchema =
    "PRAGMA page_size=16384;\n"
    "\n"
    "PRAGMA journal_mode=WAL;\n"
    "\n"
    "PRAGMA journal_size_limit=33554432;\n"
    "\n"
    "PRAGMA synchronous=NORMAL;\n"
    "\n"
    "PRAGMA locking_mode=EXCLUSIVE;\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [groups] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [key] BLOB NOT NULL UNIQUE\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [entries] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [key] BLOB NOT NULL,\n"
    "  [group_id] INTEGER NOT NULL REFERENCES groups([id]),\n"
    "  [type] INTEGER NOT NULL,\n"
    "  [aggregate] INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS [entries_key_group_idx] ON [entries] ([group_id], [key]);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [numvals] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [value] INTEGER NOT NULL,\n"
    "  [entry_id] INTEGER NOT NULL REFERENCES entries([id])\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [numvals_value_idx] ON [numvals] ([value]);\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [numvals_entry_id_idx] ON [numvals] ([entry_id]);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [realvals] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [value] REAL NOT NULL,\n"
    "  [entry_id] INTEGER NOT NULL REFERENCES entries([id])\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [realvals_value_idx] ON [realvals] ([value]);\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [realvals_entry_id_idx] ON [realvals] ([entry_id]);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [strvals] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [value] TEXT NOT NULL,\n"
    "  [entry_id] INTEGER NOT NULL REFERENCES entries([id])\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [strvals_value_idx] ON [strvals] ([value]);\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [strvals_value_nocase_idx] ON [strvals] ([value] COLLATE [NOCASE]);\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [strvals_entry_id_idx] ON [strvals] ([entry_id]);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS [blobvals] (\n"
    "  [id] INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  [value] BLOB NOT NULL,\n"
    "  [entry_id] INTEGER NOT NULL REFERENCES entries([id])\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [blobvals_value_idx] ON [blobvals] ([value]);\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS [blobvals_entry_id_idx] ON [blobvals] ([entry_id]);\n";

// The statement families, one member per value table ([numvals], [realvals], [strvals],
// [blobvals]), in that order.
#define ZS_INSERT_VALUE(T)                                                                                  \
  "INSERT INTO [" T "] ([entry_id], [value]) VALUES ((SELECT [id] FROM [entries] WHERE [group_id] = "     \
  "(SELECT [id] FROM [groups] WHERE [key] = ?) AND [key] = ? AND [type] = ? AND [aggregate] = ?), ?);"
// The value is the first parameter here and the row id the second, unlike the other families,
// where names come first. Write binds in that order.
#define ZS_UPDATE_VALUE(T) "UPDATE [" T "] SET [value] = ? WHERE [id] = ?;"
// Neither type nor aggregate flag is tested, so a caller has to run all four members to be sure of
// reaching the entry's values. A plain = is enough, because the unique index allows one entry for
// a group and key.
#define ZS_DELETE_ENTRY_VALUES(T)                                                                          \
  "DELETE FROM [" T "] WHERE [entry_id] = (SELECT [id] FROM [entries] WHERE [group_id] = "                \
  "(SELECT [id] FROM [groups] WHERE [key] = ?) AND [key] = ?);"
// IN, not =: a group's entries are many, and = would reach the first only, leaving the values
// of the others behind their deleted entries.
#define ZS_DELETE_GROUP_VALUES(T)                                                                          \
  "DELETE FROM [" T "] WHERE [entry_id] IN (SELECT [id] FROM [entries] WHERE [group_id] = "               \
  "(SELECT [id] FROM [groups] WHERE [key] = ?));"
// Takes four parameters in the order BindEntry binds them: group, key, type, aggregate. It has no
// closing semicolon, so that a further condition can be appended; a question mark in that
// condition becomes the fifth parameter.
#define ZS_WHERE_ENTRY(T)                                                                                  \
  " FROM [" T "], [groups], [entries] WHERE [groups].[key] = ? AND [entries].[key] = ? AND "               \
  "[entries].[type] = ? AND [entries].[aggregate] = ? AND [entries].[group_id] = [groups].[id] AND [" T   \
  "].[entry_id] = [entries].[id]"
// Type and aggregate are selected along with the value so that the row itself can be checked
// against what was asked for before column 0 is read.
#define ZS_GET_VALUE(T) "SELECT [" T "].[value], [entries].[type], [entries].[aggregate]" ZS_WHERE_ENTRY(T) ";"
#define ZS_FIND_ID(T) "SELECT [" T "].[id]" ZS_WHERE_ENTRY(T)
// The fifth parameter is compared in the stored form, so the value searched for has to pass
// through the same widening or encoding as the value written.
#define ZS_EQUAL_VALUE(T) ZS_FIND_ID(T) " AND [" T "].[value] = ?;"

// A statement's position is its number, and callers reach it through the enum below. Inserting a
// line in the middle shifts all later numbers, so the enum has to move with it. The four members
// of a family must stay together in table order, because callers add TableOf to the first one.
const char* const kStatements[] = {
    /* 0 */ "SELECT [key] FROM [groups]",
    /* 1 */ "INSERT OR IGNORE INTO [groups] ([key]) VALUES (?);",
    /* 2 */ "DELETE FROM [groups] WHERE [key] = ?;",
    /* 3 */ "DELETE FROM [groups];",
    /* 4 */
    "SELECT [key], [type], [aggregate] FROM [entries] WHERE [group_id] = (SELECT [id] FROM [groups] WHERE [key] = ?)",
    /* 5 */
    "INSERT OR IGNORE INTO [entries] ([group_id], [key], [type], [aggregate]) VALUES ((SELECT [id] FROM [groups] "
    "WHERE [key] = ?), ?, ?, ?);",
    /* 6 */ "DELETE FROM [entries] WHERE [group_id] = (SELECT [id] FROM [groups] WHERE [key] = ?) AND [key] = ?;",
    /* 7 */ "DELETE FROM [entries] WHERE [group_id] = (SELECT [id] FROM [groups] WHERE [key] = ?);",
    /* 8 */ "DELETE FROM [entries];",
    /* 9 */ ZS_INSERT_VALUE("numvals"),
    ZS_INSERT_VALUE("realvals"),
    ZS_INSERT_VALUE("strvals"),
    ZS_INSERT_VALUE("blobvals"),
    /* 13 */ ZS_UPDATE_VALUE("numvals"),
    ZS_UPDATE_VALUE("realvals"),
    ZS_UPDATE_VALUE("strvals"),
    ZS_UPDATE_VALUE("blobvals"),
    /* 17 */ ZS_DELETE_ENTRY_VALUES("numvals"),
    ZS_DELETE_ENTRY_VALUES("realvals"),
    ZS_DELETE_ENTRY_VALUES("strvals"),
    ZS_DELETE_ENTRY_VALUES("blobvals"),
    /* 21 */ ZS_DELETE_GROUP_VALUES("numvals"),
    ZS_DELETE_GROUP_VALUES("realvals"),
    ZS_DELETE_GROUP_VALUES("strvals"),
    ZS_DELETE_GROUP_VALUES("blobvals"),
    /* 25 */ "DELETE FROM [numvals];",
    "DELETE FROM [realvals];",
    "DELETE FROM [strvals];",
    "DELETE FROM [blobvals];",
    /* 29 */ ZS_GET_VALUE("numvals"),
    ZS_GET_VALUE("realvals"),
    ZS_GET_VALUE("strvals"),
    ZS_GET_VALUE("blobvals"),
    /* 33 */ ZS_FIND_ID("numvals") ";",
    ZS_FIND_ID("realvals") ";",
    ZS_FIND_ID("strvals") ";",
    ZS_FIND_ID("blobvals") ";",
    /* 37 */ ZS_EQUAL_VALUE("numvals"),
    /* 38 */ ZS_EQUAL_VALUE("realvals"),
    /* 39 */ ZS_EQUAL_VALUE("strvals"),
    /* 40 */ ZS_FIND_ID("strvals") " AND [strvals].[value] = ? COLLATE NOCASE;;",
    /* 41 */ ZS_FIND_ID("strvals") " AND wildmat([strvals].[value], ?, 0);",
    /* 42 */ ZS_FIND_ID("strvals") " AND wildmat([strvals].[value], ?, 1);",
    /* 43 */ ZS_EQUAL_VALUE("blobvals"),
    /* 44 */ ZS_FIND_ID("numvals") " AND chrnocase([numvals].[value], ?);",
    /* 45 */ ZS_FIND_ID("numvals") " AND wchrnocase([numvals].[value], ?);",
    /* 46 */ ZS_GET_VALUE("numvals"),
    ZS_GET_VALUE("realvals"),
    ZS_GET_VALUE("strvals"),
    ZS_GET_VALUE("blobvals"),
};

#undef ZS_INSERT_VALUE
#undef ZS_UPDATE_VALUE
#undef ZS_DELETE_ENTRY_VALUES
#undef ZS_DELETE_GROUP_VALUES
#undef ZS_WHERE_ENTRY
#undef ZS_GET_VALUE
#undef ZS_FIND_ID
#undef ZS_EQUAL_VALUE

constexpr uint64_t kStatementCount = sizeof(kStatements) / sizeof(kStatements[0]);
// Guards the count only: two swapped statements would still compile and then run under each
// other's number.
static_assert(kStatementCount == 50, "the store's statement table has fifty entries");

// Statement numbers; a family's first member is followed by one per value table.
enum : uint64_t {
  kEnumGroups = 0,
  kMakeGroup = 1,
  kDeleteGroupRow = 2,
  kDeleteAllGroups = 3,
  kEnumEntries = 4,
  kMakeEntry = 5,
  kDeleteEntryRow = 6,
  kDeleteGroupEntries = 7,
  kDeleteAllEntries = 8,
  // With TableOf added: 9 writes [numvals], 10 [realvals], 11 [strvals] and 12 [blobvals]. The
  // other families work the same way, so a kWString value is updated by 13 + 2 = 15 and read by 29
  // + 2 = 31.
  kInsertValue = 9,
  kUpdateValue = 13,
  kDeleteEntryValues = 17,
  kDeleteGroupValues = 21,
  kDeleteAllValues = 25,
  kGetValue = 29,
  kFindValueId = 33,
  // From here to 45 the numbers are used as they stand, without TableOf: each statement is tied to
  // one value table, so the caller must pair it with a type kept in that table.
  kEqualInteger = 37,
  kEqualReal = 38,
  kEqualText = 39,
  kEqualTextNoCase = 40,
  kMatchWildcard = 41,
  // Serves uint64 values as well as blobs, since both are kept in [blobvals].
  kEqualBytes = 43,
  kEqualCharNoCase = 44,
  kEqualWCharNoCase = 45,
  // Same SQL as the kGetValue family under numbers of its own. NewIterator binds aggregate 1 here,
  // while the Get path binds 0 there.
  kIterate = 46,
};

// The value table of a type, as an offset within a statement family.
uint64_t TableOf(uint32_t type) {
  // The result is added to a family's first number, so it must stay within 0 to 3 and agree with
  // the order of the tables in kStatements. Moving a type to another table would also make values
  // already stored under the old one unreachable.
  switch (type) {
    case kFloat:
    case kDouble:
      return 1;
    case kString:
    case kWString:
      return 2;
    // SQLite integers are signed 64-bit, so the upper half of the uint64 range does not fit
    // [numvals]; such values are kept as eight-byte blobs instead.
    case kUInt64:
    case kBlob:
      return 3;
    // Takes bool, the remaining integer types and the two character types, but also any number
    // that is no type at all. A type that comes from outside therefore has to be range-checked
    // first, as NewIterator does.
    default:
      return 0;
  }
}

// -1 names a NUL-terminated name, its terminator included.
Settings::Name Normalise(const void* bytes, int64_t length) {
  // "abc" with length -1 becomes four bytes, and with length 3 it stays three bytes, so the two
  // name different entries. A null pointer with -1 gives length 0. The count stops at the first
  // zero byte, so a UTF-16 name needs its length given explicitly.
  if (length == -1) length = bytes != nullptr ? static_cast<int64_t>(std::strlen(static_cast<const char*>(bytes)) + 1) : 0;
  return Settings::Name{bytes, length};
}

// A blob value as Set and Add take it.
struct Bytes {
  // Pointer and size travel as one argument so that a blob fits the single value parameter of
  // Write and Find, and overload resolution can choose its ValueParam.
  const void* data;
  uint64_t size;
};

// The parameter a value binds as; `scratch` holds what must outlive the call's steps.
BindParam ValueParam(bool value, uint8_t (&)[8]) { return BindParam::Int64(value ? 1 : 0); }
BindParam ValueParam(int64_t value, uint8_t (&)[8]) { return BindParam::Int64(value); }
BindParam ValueParam(double value, uint8_t (&)[8]) { return BindParam::Double(value); }
// Lays the number out lowest byte first, whatever the machine's byte order: 258 becomes 02 01 00
// 00 00 00 00 00. The fixed width of eight makes equal numbers equal as blobs, which kEqualBytes
// relies on. Blob order is not numeric order, though, so a range comparison in SQL would mislead.
BindParam ValueParam(uint64_t value, uint8_t (&scratch)[8]) {
  for (int i = 0; i < 8; ++i) scratch[i] = static_cast<uint8_t>(value >> (8 * i));
  return BindParam::Blob(scratch, sizeof(scratch), DBSQLite::kCopyStatic);
}
// The string must not be null, since strlen reads it at once. The terminator is not counted,
// unlike in a name passed with length -1.
BindParam ValueParam(const char* value, uint8_t (&)[8]) {
  return BindParam::Text(value, std::strlen(value), DBSQLite::kCopyStatic);
}
// The length counted is in 16-bit units, not bytes, and excludes the terminator. As above, null is
// not allowed.
BindParam ValueParam(const char16_t* value, uint8_t (&)[8]) {
  return BindParam::Text16(value, std::char_traits<char16_t>::length(value), DBSQLite::kCopyStatic);
}
BindParam ValueParam(Bytes value, uint8_t (&)[8]) {
  return BindParam::Blob(value.data, value.size, DBSQLite::kCopyStatic);
}

// The stored form of each scalar: integers widened by their own signedness, char as signed.
int64_t Widened(int8_t value) { return value; }
// The same byte 0xC8 is stored as 200 from a uint8_t and as -56 from an int8_t. Writers and
// Contains must widen alike, because the search compares the widened numbers.
int64_t Widened(uint8_t value) { return value; }
int64_t Widened(int16_t value) { return value; }
int64_t Widened(uint16_t value) { return value; }
int64_t Widened(int32_t value) { return value; }
int64_t Widened(uint32_t value) { return value; }
// Whether plain char is signed depends on the compiler; the cast fixes the stored number. Byte
// 0xE9 is stored as -23 on every build, so a file written by one can be searched by another.
int64_t Widened(char value) { return static_cast<signed char>(value); }
int64_t Widened(char16_t value) { return static_cast<uint16_t>(value); }

// Borrows statement `number` reset and with its bindings cleared.
uint32_t Begin(BorrowedStatement& statement, uint64_t number) {
  if (const uint32_t status = statement.Borrow(number); status != 0) return status;
  // The statement may have been left on a row by its last user, as Write and Find do after a hit,
  // and SQLite refuses to bind to a statement that is in mid-run. The reset therefore comes first.
  sqlite3_reset(statement->handle);
  // A reset alone keeps the old bindings, so a parameter missed by the next user would silently
  // carry the previous call's value instead of NULL.
  return statement->ClearBindings();
}

// Bind takes no index, so the calls must follow the order of the question marks in the statement.
// The bytes are handed over by pointer and have to stay valid while the statement is stepped.
uint32_t BindName(BorrowedStatement& statement, Settings::Name name) {
  return statement->Bind(BindParam::Blob(name.bytes, static_cast<uint64_t>(name.length), DBSQLite::kCopyStatic));
}

// Group, key, type and aggregate flag: the head of most statements.
uint32_t BindEntry(BorrowedStatement& statement, Settings::Name group, Settings::Name key, uint32_t type,
                   int64_t aggregate) {
  // Any failed binding is reported as the one code 23. Stopping at the first failure matters,
  // since later values would otherwise land on the wrong parameters.
  if (BindName(statement, group) != 0 || BindName(statement, key) != 0) return 23;
  if (statement->Bind(BindParam::Int64(type)) != 0 || statement->Bind(BindParam::Int64(aggregate)) != 0) return 23;
  return 0;
}

// chrnocase(a, b): the low bytes equal once lower-cased in the ANSI code page.
void CharNoCase(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_int(context, 0);
    return;
  }
  // CharLowerA treats an argument whose upper bits are zero as a single character rather than a
  // string pointer, and returns the result the same way. Cutting the number to one byte guarantees
  // that form, and also undoes the sign extension of a stored char: -23 becomes 0xE9 again.
  auto lower = [](sqlite3_value* value) {
    const auto byte = static_cast<uintptr_t>(static_cast<uint8_t>(sqlite3_value_int64(value)));
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(Platform::CharLowerA(reinterpret_cast<char*>(byte))));
  };
  sqlite3_result_int(context, lower(argv[0]) == lower(argv[1]) ? 1 : 0);
}

// wchrnocase(a, b): the low 16 bits equal once lower-cased by the store's case routines.
void WCharNoCase(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_int(context, 0);
    return;
  }
  // The store was given as user data in OnAfterOpen, so the function can be called only while that
  // Settings object is alive.
  const auto* store = static_cast<const Settings*>(sqlite3_user_data(context));
  auto lower = [store](sqlite3_value* value) {
    const auto unit = static_cast<char16_t>(sqlite3_value_int64(value));
    const Nano::Environment* converter = store->CaseConverter();
    // The converter made in the constructor has precedence; the system routine below is used only
    // when there is none.
    if (converter != nullptr) return converter->Downcase(unit);
    // The same one-character convention as CharLowerA: a 16-bit unit widened to pointer size has
    // zero upper bits, so it is not taken for an address.
    auto* pointer = reinterpret_cast<char16_t*>(static_cast<uintptr_t>(unit));
    return static_cast<char16_t>(reinterpret_cast<uintptr_t>(Platform::CharLowerW(pointer)));
  };
  sqlite3_result_int(context, lower(argv[0]) == lower(argv[1]) ? 1 : 0);
}

}  // namespace

Settings::Settings() : caseConverter_(Nano::Environment::Create()) {}

// The connection is closed first, because its SQL functions hold this object as user data and
// wchrnocase uses the case converter. Destroying the converter earlier would leave a function on a
// live connection pointing at freed state.
Settings::~Settings() {
  // Closing also comes before the release below, since the connection was opened with the helper
  // manager obtained from asyncMgr_.
  DBHelper::Close();
  if (asyncMgr_ != nullptr) asyncMgr_->Release();
  asyncMgr_ = nullptr;
  Nano::Environment::Destroy(caseConverter_);
}

const char* Settings::GetSchema() { return kSchema; }

const char* const* Settings::GetStatements() { return kStatements; }

uint64_t Settings::GetStatementCount() { return kStatementCount; }

// Collations and SQL functions belong to a connection, not to the file, so they have to be
// registered again after each open. Until then SQLite cannot prepare the statements that call
// wildmat, chrnocase or wchrnocase.
uint32_t Settings::OnAfterOpen() {
  sqlite3* connection = GetConnection().handle;
  // The [strvals_value_nocase_idx] index and statement 40 both name this collation. An index is
  // sorted by its collation, so a change in how NOCASE orders text would make lookups in existing
  // files miss rows.
  DBSQLite::RegisterNoCaseCollation(connection);
  DBSQLite::RegisterWildmatFunction(connection);
  // Marked deterministic, which lets SQLite reuse a result for equal arguments. That holds as long
  // as the outcome depends on nothing but the two numbers and a case mapping that stays the same.
  sqlite3_create_function_v2(connection, "chrnocase", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this, &CharNoCase,
                             nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(connection, "wchrnocase", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, this, &WCharNoCase,
                             nullptr, nullptr, nullptr);
  return 0;
}

// --- Opening and closing ---

uint32_t Settings::Open(const char* path, bool fullPath) {
  // A null writer is allowed, and the store is then opened without one. OpenWithWriter takes a
  // reference of its own, so the release below gives back just the one obtained here.
  DBSQLite::IDBAsyncMgr* writer = DBSQLite::GetDBAsyncMgr(GetOwner());
  const uint32_t status = OpenWithWriter(path, writer, fullPath);
  if (writer != nullptr) writer->Release();
  return status;
}

uint32_t Settings::OpenWithWriter(const char* path, DBSQLite::IDBAsyncMgr* writer, bool fullPath) {
  // Refused before anything is touched, so a store that is already open stays open.
  if (path == nullptr) return 23;
  Z::String file;
  if (fullPath) {
    file = path;
  } else {
    // A relative path is resolved against the module's directory, not the current one: "a.db"
    // becomes that directory followed by "/a.db".
    if (!Util::FSHelper::Get().GetModuleDirectoryA(file).IsOk()) return 23;
    file += '/';
    file += path;
  }
  // The old store is closed only once the new path is known. If the open that follows fails,
  // however, the old store is already gone and the object is left closed.
  if (IsOpen()) Close();
  if (DBHelper::Open(file.c_str(), writer != nullptr ? writer->GetHelperAsyncMgr() : nullptr) != 0) return 23;
  // The reference is taken after the open has succeeded, so the failure path above has nothing to
  // release. Close or the destructor gives it back.
  if (writer != nullptr) writer->AddRef();
  asyncMgr_ = writer;
  return 0;
}

uint32_t Settings::Close() {
  const uint32_t status = DBHelper::Close();
  // Released even when closing reported an error. Clearing the pointer afterwards keeps a second
  // Close, or the destructor, from releasing it twice.
  if (asyncMgr_ != nullptr) asyncMgr_->Release();
  asyncMgr_ = nullptr;
  return status != 0 ? 23 : 0;
}

// --- Writing ---

// Makes the group, then replaces the value of a single-valued entry in place, or makes the
// entry and inserts one more value row.
template <typename T>
uint32_t Settings::Write(Name group, Name key, uint32_t type, T value, bool add) {
  // The table follows from the type tag while the binding follows from T, so the two must agree:
  // an int64_t belongs with a [numvals] type, a double with [realvals], and so on.
  const uint64_t table = TableOf(type);
  const int64_t aggregate = add ? 1 : 0;
  // Declared before the statement so that it is destroyed after it: an eight-byte uint64 blob is
  // bound straight from this buffer.
  uint8_t scratch[8];
  const BindParam param = ValueParam(value, scratch);
  BorrowedStatement statement(*this);

  // The insert ignores a group that exists already and still ends in SQLITE_DONE, so a new group
  // and a known one take the same path.
  if (Begin(statement, kMakeGroup) != 0 || BindName(statement, group) != 0 || statement->Step() != SQLITE_DONE) {
    return 23;
  }
  // Looks for a value row of the same type with aggregate 0. Add skips this, which is what makes
  // it append. When no row is found, the code falls through and makes the entry.
  if (!add && Begin(statement, kFindValueId + table) == 0 && BindEntry(statement, group, key, type, 0) == 0 &&
      statement->Step() == SQLITE_ROW) {
    // The id has to be read before Begin moves on to another statement, because column values are
    // valid only while their row is current.
    const int64_t id = sqlite3_column_int64(statement->handle, 0);
    if (Begin(statement, kUpdateValue + table) != 0 || statement->Bind(param) != 0 ||
        statement->Bind(BindParam::Int64(id)) != 0) {
      return 23;
    }
    return statement->Step() == SQLITE_DONE ? 0 : 23;
  }
  // An entry that exists already is ignored here, even if its type or aggregate flag differs,
  // because only group and key are unique. With a key held as kInt32, a Set of an int64_t finds no
  // row to update, and this insert changes nothing.
  if (Begin(statement, kMakeEntry) != 0 || BindEntry(statement, group, key, type, aggregate) != 0 ||
      statement->Step() != SQLITE_DONE) {
    return 23;
  }
  // The entry is looked up by type and flag too. In the kInt32 case above the subselect yields
  // NULL, [entry_id] is NOT NULL, and the call ends in 23. Changing a key's type, or switching
  // between Set and Add, therefore needs DeleteEntry first.
  if (Begin(statement, kInsertValue + table) != 0 || BindEntry(statement, group, key, type, aggregate) != 0 ||
      statement->Bind(param) != 0) {
    return 23;
  }
  return statement->Step() == SQLITE_DONE ? 0 : 23;
}

// Expands to two arguments and relies on the parameters being called g, gl, k and kl in the
// functions that use it.
#define ZS_NAMES Normalise(g, gl), Normalise(k, kl)

// The overload chosen by the argument's C++ type decides the stored type tag, and reading back
// needs the same one. A literal 5 is stored as kInt32, and a Get with an int64_t default does not
// find it.
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, bool v) {
  return Write(ZS_NAMES, kBool, v, false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, int8_t v) {
  return Write(ZS_NAMES, kInt8, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t v) {
  return Write(ZS_NAMES, kUInt8, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, int16_t v) {
  return Write(ZS_NAMES, kInt16, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t v) {
  return Write(ZS_NAMES, kUInt16, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, int32_t v) {
  return Write(ZS_NAMES, kInt32, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t v) {
  return Write(ZS_NAMES, kUInt32, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, int64_t v) {
  return Write(ZS_NAMES, kInt64, v, false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t v) {
  return Write(ZS_NAMES, kUInt64, v, false);
}
// Every float has an exact double, so the widened value reads back unchanged, and Contains finds
// it again by plain equality after the same cast.
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, float v) {
  return Write(ZS_NAMES, kFloat, static_cast<double>(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, double v) {
  return Write(ZS_NAMES, kDouble, v, false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, char v) {
  return Write(ZS_NAMES, kChar, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, char16_t v) {
  return Write(ZS_NAMES, kWChar, Widened(v), false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, const char* v) {
  return Write(ZS_NAMES, kString, v, false);
}
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* v) {
  return Write(ZS_NAMES, kWString, v, false);
}
// A size is bound as 32 bits: a larger one is refused rather than cut.
uint32_t Settings::Set(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint64_t size) {
  if (size > INT32_MAX) return 23;
  return Write(ZS_NAMES, kBlob, Bytes{data, size}, false);
}

// Appends without looking for duplicates: adding 5, 5 and 7 as int32_t leaves one row in [entries]
// and three in [numvals]. A key already written by Set is refused with 23, since its entry carries
// the other aggregate flag.
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, bool v) {
  return Write(ZS_NAMES, kBool, v, true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, int8_t v) {
  return Write(ZS_NAMES, kInt8, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t v) {
  return Write(ZS_NAMES, kUInt8, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, int16_t v) {
  return Write(ZS_NAMES, kInt16, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t v) {
  return Write(ZS_NAMES, kUInt16, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, int32_t v) {
  return Write(ZS_NAMES, kInt32, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t v) {
  return Write(ZS_NAMES, kUInt32, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, int64_t v) {
  return Write(ZS_NAMES, kInt64, v, true);
}
// The one Add that does not append: a uint64 entry is single-valued.
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t v) { return Set(g, gl, k, kl, v); }
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, float v) {
  return Write(ZS_NAMES, kFloat, static_cast<double>(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, double v) {
  return Write(ZS_NAMES, kDouble, v, true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, char v) {
  return Write(ZS_NAMES, kChar, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, char16_t v) {
  return Write(ZS_NAMES, kWChar, Widened(v), true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, const char* v) {
  return Write(ZS_NAMES, kString, v, true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* v) {
  return Write(ZS_NAMES, kWString, v, true);
}
uint32_t Settings::Add(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint64_t size) {
  if (size > INT32_MAX) return 23;
  return Write(ZS_NAMES, kBlob, Bytes{data, size}, true);
}

// --- Reading ---

// 3 for no single-valued entry of the type; 23 when the store cannot answer or the row does
// not read as the type.
template <typename T>
T Settings::ReadScalar(Name group, Name key, uint32_t type, T defaultValue, uint32_t* error) {
  // Starts as failure, so that a statement that cannot be borrowed or bound, or a row of another
  // type, needs no branch of its own.
  uint32_t status = 23;
  T value = defaultValue;
  {
    BorrowedStatement statement(*this);
    if (Begin(statement, kGetValue + TableOf(type)) == 0 && BindEntry(statement, group, key, type, 0) == 0) {
      // Anything but a row gives 3, an error from the step included. A key that holds a
      // multi-valued entry also ends here, because aggregate 0 is what was bound.
      if (statement->Step() != SQLITE_ROW) {
        status = 3;
      } else if (Detail::RowIs(statement->handle, type, 0)) {
        status = Detail::ReadColumn(statement->handle, value);
      }
    }
  }
  if (error != nullptr) *error = status;
  // The local may have been changed by a read that then failed, so the untouched default is
  // returned unless the status is 0.
  return status == 0 ? value : defaultValue;
}

template <typename Result, typename Default>
Result* Settings::ReadObject(Name group, Name key, uint32_t type, Default defaultValue, uint32_t* error) {
  uint32_t status = 23;
  Result* value = nullptr;
  {
    BorrowedStatement statement(*this);
    if (Begin(statement, kGetValue + TableOf(type)) == 0 && BindEntry(statement, group, key, type, 0) == 0) {
      if (statement->Step() != SQLITE_ROW) {
        status = 3;
      } else if (Detail::RowIs(statement->handle, type, 0)) {
        // The object is built while the statement is still on its row; once the inner block ends
        // and the statement is given back, the column data can no longer be relied on.
        value = Detail::ReadColumnObject(statement->handle, defaultValue);
        if (value != nullptr) status = 0;
      }
    }
  }
  if (error != nullptr) *error = status;
  // On failure the result comes from CopyDefault, so the error code, not the returned object,
  // tells a stored value from the default.
  return status == 0 ? value : Detail::CopyDefault(defaultValue);
}

// The default's type selects the overload and with it the type tag to look for. The error pointer
// may be null, but a stored value equal to the default then cannot be told from a missing one.
bool Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, bool d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kBool, d, e);
}
int8_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, int8_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kInt8, d, e);
}
uint8_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kUInt8, d, e);
}
int16_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, int16_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kInt16, d, e);
}
uint16_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kUInt16, d, e);
}
int32_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, int32_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kInt32, d, e);
}
uint32_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kUInt32, d, e);
}
int64_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, int64_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kInt64, d, e);
}
uint64_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kUInt64, d, e);
}
float Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, float d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kFloat, d, e);
}
double Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, double d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kDouble, d, e);
}
char Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, char d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kChar, d, e);
}
char16_t Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, char16_t d, uint32_t* e) {
  return ReadScalar(ZS_NAMES, kWChar, d, e);
}
ISettings::IString* Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, const char* d,
                                  uint32_t* e) {
  return ReadObject<IString>(ZS_NAMES, kString, d, e);
}
ISettings::IWString* Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, const char16_t* d,
                                   uint32_t* e) {
  return ReadObject<IWString>(ZS_NAMES, kWString, d, e);
}
ISettings::IBLOB* Settings::Get(const void* g, int64_t gl, const void* k, int64_t kl, const void* d, uint32_t* e) {
  return ReadObject<IBLOB>(ZS_NAMES, kBlob, d, e);
}

// --- Searching multi-valued entries ---

template <typename T>
bool Settings::Find(Name group, Name key, uint32_t type, uint64_t number, T value) {
  // Outlives the statement for the same reason as in Write: the bound blob may point into it.
  uint8_t scratch[8];
  BorrowedStatement statement(*this);
  // Binds aggregate 1, so only multi-valued entries are searched; a value written by Set is not
  // seen here.
  if (Begin(statement, number) != 0 || BindEntry(statement, group, key, type, 1) != 0 ||
      statement->Bind(ValueParam(value, scratch)) != 0) {
    return false;
  }
  // One matching row answers the question, so the rest are not stepped through. False also covers
  // a failed step, as it does a failed binding above, so it does not prove that the value is
  // absent.
  return statement->Step() == SQLITE_ROW;
}

// The value is widened as in Add and compared within its own type tag: 5 added as int8_t is not
// found by asking for 5 as int32_t.
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, int8_t v) {
  return Find(ZS_NAMES, kInt8, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint8_t v) {
  return Find(ZS_NAMES, kUInt8, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, int16_t v) {
  return Find(ZS_NAMES, kInt16, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint16_t v) {
  return Find(ZS_NAMES, kUInt16, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, int32_t v) {
  return Find(ZS_NAMES, kInt32, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t v) {
  return Find(ZS_NAMES, kUInt32, kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, int64_t v) {
  return Find(ZS_NAMES, kInt64, kEqualInteger, v);
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, uint64_t v) {
  return Find(ZS_NAMES, kUInt64, kEqualBytes, v);
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, float v) {
  return Find(ZS_NAMES, kFloat, kEqualReal, static_cast<double>(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, double v) {
  return Find(ZS_NAMES, kDouble, kEqualReal, v);
}
// With noCase both sides go through chrnocase, which is called for the entry's rows one at a time;
// without it the widened number is compared directly.
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, char v) {
  return Find(ZS_NAMES, kChar, noCase ? kEqualCharNoCase : kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, char16_t v) {
  return Find(ZS_NAMES, kWChar, noCase ? kEqualWCharNoCase : kEqualInteger, Widened(v));
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool noCase, const char* v) {
  return Find(ZS_NAMES, kString, noCase ? kEqualTextNoCase : kEqualText, v);
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, bool exact, const char16_t* v) {
  return Find(ZS_NAMES, kString, exact ? kEqualText : kEqualTextNoCase, v);
}
// Without the wildcard the whole text has to match, but still regardless of case; there is no
// exact comparison on this path.
bool Settings::ContainsMatch(const void* g, int64_t gl, const void* k, int64_t kl, bool wildcard, const char* v) {
  return Find(ZS_NAMES, kString, wildcard ? kMatchWildcard : kEqualTextNoCase, v);
}
bool Settings::ContainsMatch(const void* g, int64_t gl, const void* k, int64_t kl, bool wildcard,
                             const char16_t* v) {
  return Find(ZS_NAMES, kString, wildcard ? kMatchWildcard : kEqualTextNoCase, v);
}
bool Settings::Contains(const void* g, int64_t gl, const void* k, int64_t kl, const void* data, uint32_t size) {
  return Find(ZS_NAMES, kBlob, kEqualBytes, Bytes{data, size});
}

// --- Deleting ---

uint32_t Settings::RunDeletes(const uint64_t* statements, uint64_t count, const Name* names, uint64_t nameCount) {
  // Runs the statements in the order given and binds the same names to each, so all statements of
  // one call must take the same parameters. It stops at the first failure, and the deletes already
  // run are not undone here.
  BorrowedStatement statement(*this);
  for (uint64_t i = 0; i < count; ++i) {
    if (Begin(statement, statements[i]) != 0) return 23;
    for (uint64_t n = 0; n < nameCount; ++n) {
      if (BindName(statement, names[n]) != 0) return 23;
    }
    // A delete that matches no row also ends in SQLITE_DONE, so removing something that does not
    // exist returns 0.
    if (statement->Step() != SQLITE_DONE) return 23;
  }
  return 0;
}

uint32_t Settings::DeleteEntry(const void* g, int64_t gl, const void* k, int64_t kl) {
  // Value rows go first, because their deletes find the entry id through [entries]. With the entry
  // row gone the subselect would yield NULL and the values would stay behind unreachable.
  static constexpr uint64_t kOrder[] = {kDeleteEntryValues, kDeleteEntryValues + 1, kDeleteEntryValues + 2,
                                        kDeleteEntryValues + 3, kDeleteEntryRow};
  const Name names[] = {ZS_NAMES};
  return RunDeletes(kOrder, 5, names, 2);
}

uint32_t Settings::ClearGroup(const void* g, int64_t gl) {
  // The same order as in DeleteEntry: values, then entries. The row in [groups] is kept, so
  // EnumGroups still reports the cleared group.
  static constexpr uint64_t kOrder[] = {kDeleteGroupValues, kDeleteGroupValues + 1, kDeleteGroupValues + 2,
                                        kDeleteGroupValues + 3, kDeleteGroupEntries};
  const Name names[] = {Normalise(g, gl)};
  return RunDeletes(kOrder, 5, names, 1);
}

uint32_t Settings::DeleteGroup(const void* g, int64_t gl) {
  // The group's contents must go before its row, since the deletes in ClearGroup look the group up
  // by key. If clearing fails, the row stays and the call can be repeated.
  if (const uint32_t status = ClearGroup(g, gl); status != 0) return status;
  static constexpr uint64_t kOrder[] = {kDeleteGroupRow};
  const Name names[] = {Normalise(g, gl)};
  return RunDeletes(kOrder, 1, names, 1);
}

uint32_t Settings::ClearAll() {
  // These statements take no parameters, hence the null name list. The order still runs from the
  // referring tables to those they refer to: values, entries, groups.
  static constexpr uint64_t kOrder[] = {kDeleteAllValues,     kDeleteAllValues + 1, kDeleteAllValues + 2,
                                        kDeleteAllValues + 3, kDeleteAllEntries,    kDeleteAllGroups};
  return RunDeletes(kOrder, 6, nullptr, 0);
}

// --- Walking ---

ISettings::IIterator* Settings::NewIterator(const void* g, int64_t gl, const void* k, int64_t kl, uint32_t type,
                                 uint32_t* error) {
  uint32_t ignored = 0;
  // Lets the code below set the status without testing for a null error pointer each time.
  uint32_t& status = error != nullptr ? *error : ignored;
  // TableOf would send an unknown type to [numvals], so it is turned away here, with a code of its
  // own, before a statement is borrowed.
  if (type >= kEntryTypeCount) {
    status = 16;
    return nullptr;
  }
  const Name group = Normalise(g, gl);
  const Name key = Normalise(k, kl);
  BorrowedStatement statement(*this);
  if (Begin(statement, kIterate + TableOf(type)) != 0 || BindEntry(statement, group, key, type, 1) != 0) {
    status = 23;
    return nullptr;
  }
  // The iterator takes the bound but not yet stepped statement. No row is looked for here, so an
  // entry that does not exist is not detected by this method.
  Iterator* iterator = Iterator::New(*this, statement.Get(), type);
  if (iterator == nullptr) {
    status = 23;
    return nullptr;
  }
  // Hands the statement over: without this the local borrower would give it back on return, while
  // the iterator still uses it. It comes after the null check so that a failed creation leaves the
  // statement with the borrower.
  statement.Detach();
  status = 0;
  return iterator;
}

uint32_t Settings::EnumGroups(GroupCallback callback, void* context) {
  BorrowedStatement statement(*this);
  if (Begin(statement, kEnumGroups) != 0) return 23;
  while (statement->Step() == SQLITE_ROW) {
    // The pointer is valid only until the next step, so a callback that wants to keep the name has
    // to copy it. SQLite returns null for an empty blob, so a name of length 0 arrives as a null
    // pointer.
    const void* name = sqlite3_column_blob(statement->handle, 0);
    // Names made with length -1 include their terminator in this count: "abc" is reported as 4.
    const int length = sqlite3_column_bytes(statement->handle, 0);
    // A false return from the callback ends the walk early, and the result is still 0, so the
    // caller cannot tell a stopped walk from a full one by the status.
    if (!callback(name, length, context)) break;
  }
  return 0;
}

uint32_t Settings::EnumEntries(const void* g, int64_t gl, EntryCallback callback, void* context) {
  BorrowedStatement statement(*this);
  if (Begin(statement, kEnumEntries) != 0) return 23;
  if (BindName(statement, Normalise(g, gl)) != 0) return 0;
  // Calls back once per entry, not per value, so a multi-valued entry appears once, with aggregate
  // 1. An unknown group makes the subselect NULL, which matches nothing, so the walk is empty and
  // returns 0.
  while (statement->Step() == SQLITE_ROW) {
    // As in EnumGroups, the key is lent for the length of the callback only. It can be passed back
    // with the reported length to name the same entry.
    const void* key = sqlite3_column_blob(statement->handle, 0);
    const int length = sqlite3_column_bytes(statement->handle, 0);
    const auto type = static_cast<uint32_t>(sqlite3_column_int64(statement->handle, 1));
    const auto aggregate = static_cast<uint32_t>(sqlite3_column_int64(statement->handle, 2));
    if (!callback(key, length, type, aggregate, context)) break;
  }
  return 0;
}

#undef ZS_NAMES

}  // namespace Z::Settings
