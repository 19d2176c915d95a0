#pragma once
// The database heap (private heap 6): SQLite's own allocations once the writer plug-in has routed
// them there, the helper's statement records, and copied parameter values.
#include <cstdint>

struct sqlite3_mem_methods;

namespace Z::DBSQLite {

// A block of the database heap, or null (after the heap's out-of-memory report).
void* MemAlloc(uint64_t size);
// Frees a block of the database heap; null is ignored. Usable as a value destructor.
void MemFree(void* block);

// Allocation methods over the database heap, for sqlite3_config(SQLITE_CONFIG_MALLOC).
const sqlite3_mem_methods* MemMethods();

}  // namespace Z::DBSQLite
