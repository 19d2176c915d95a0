/*
 * Serves both SQLite's allocator table and the helper's MemAlloc and MemFree from one private
 * heap, so blocks from either side must return to that heap.
 */
#include "storage/DBMem.h"

#include <sqlite3.h>

#include "platform/Heap.h"
#include "sdk/ZMem.h"

namespace Z::DBSQLite {
namespace {

ZMem::HeapRel& DatabaseHeap() { return ZMem::Heap(ZMem::kDbSqlite); }

void* SqliteMalloc(int size) {
  // Widening a negative int to uint64_t would ask for an enormous block, so it is refused first.
  return size < 0 ? nullptr : ZMem::Allocate(DatabaseHeap(), static_cast<uint64_t>(size));
}

void SqliteFree(void* block) { ZMem::Free(DatabaseHeap(), block); }

void* SqliteRealloc(void* block, int size) {
  // The old block stays valid here, as SQLite expects of a failed realloc.
  if (size < 0) return nullptr;
  return ZMem::Reallocate(DatabaseHeap(), block, static_cast<uint64_t>(size));
}

// The heap keeps the size each block was asked for, which is what SQLite wants to know.
int SqliteSize(void* block) {
  ZMem::HeapRel& heap = DatabaseHeap();
  if (block == nullptr || heap.heap == nullptr) return 0;
  const size_t size = Platform::HeapSize(heap.heap, heap.allocFlags, block);
  // HeapSize signals failure with the largest size_t, which becomes 0.
  return size == static_cast<size_t>(-1) ? 0 : static_cast<int>(size);
}

// Rounds up to a multiple of 8: 13 becomes 20, then 16 once the low three bits are cleared.
int SqliteRoundup(int size) { return (size + 7) & ~7; }

int SqliteInit(void*) { return SQLITE_OK; }

void SqliteShutdown(void*) {}

// Positional, so the order must match SQLite's struct; the final null is the argument init and
// shutdown ignore.
const sqlite3_mem_methods kMethods{&SqliteMalloc, &SqliteFree,     &SqliteRealloc, &SqliteSize,
                                   &SqliteRoundup, &SqliteInit, &SqliteShutdown, nullptr};

}  // namespace

void* MemAlloc(uint64_t size) { return ZMem::Allocate(DatabaseHeap(), size); }

void MemFree(void* block) { ZMem::Free(DatabaseHeap(), block); }

const sqlite3_mem_methods* MemMethods() { return &kMethods; }

}  // namespace Z::DBSQLite
