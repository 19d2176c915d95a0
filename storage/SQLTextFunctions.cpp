/*
 * Connects the UTF-8 comparison and wildcard matcher of Str to SQLite: two callbacks adapt
 * SQLite's arguments to them, and two functions register those callbacks on one connection, with
 * no user data and no destructor.
 */
#include "storage/SQLTextFunctions.h"

#include <sqlite3.h>

#include "cx/UTF8CaseFold.h"
#include "cx/UTF8Wildcard.h"

namespace Z::DBSQLite {
namespace {

// SQLite gives the lengths in bytes and the texts need not end in a NUL, so both lengths are
// passed on.
int CompareNoCase(void*, int aLength, const void* a, int bLength, const void* b) {
  return Str::UTF8CompareNoCase(static_cast<const uint8_t*>(a), static_cast<uint64_t>(aLength),
                                static_cast<const uint8_t*>(b), static_cast<uint64_t>(bLength));
}

void Wildmat(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 3) {
    sqlite3_result_int(context, 0);
    return;
  }
  // The text is fetched before its byte count: sqlite3_value_text may convert the value to UTF-8,
  // and the count then describes the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int textLength = sqlite3_value_bytes(argv[0]);
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const int patternLength = sqlite3_value_bytes(argv[1]);
  if (text == nullptr || pattern == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  // A NULL or non-numeric third argument reads as 0, so the match then minds case.
  const bool noCase = sqlite3_value_int64(argv[2]) >= 1;
  sqlite3_result_int(context,
                     Str::UTF8WildcardMatch(text, text + textLength, pattern, pattern + patternLength, noCase) ? 1 : 0);
}

}  // namespace

int RegisterNoCaseCollation(sqlite3* connection) {
  return sqlite3_create_collation_v2(connection, "NOCASE", SQLITE_UTF8, nullptr, &CompareNoCase, nullptr);
}

int RegisterWildmatFunction(sqlite3* connection) {
  // Any number of arguments, so that a call of the wrong shape answers 0 rather than failing.
  return sqlite3_create_function_v2(connection, "wildmat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &Wildmat,
                                    nullptr, nullptr, nullptr);
}

}  // namespace Z::DBSQLite
