#pragma once
// The text collation and match function that the stores searching UTF-8 texts register on
// their connections.
struct sqlite3;

namespace Z::DBSQLite {

// "NOCASE" for UTF-8 texts, replacing SQLite's own on this connection: the order of
// Str::UTF8CompareNoCase. SQLite's result code.
int RegisterNoCaseCollation(sqlite3* connection);
// wildmat(text, pattern, nocase), deterministic: 1 when the text matches the pattern under
// Str::UTF8WildcardMatch, without case when the third argument reads as an integer of 1 or
// more; else 0, also for a NULL text or pattern. SQLite's result code.
int RegisterWildmatFunction(sqlite3* connection);

}  // namespace Z::DBSQLite
