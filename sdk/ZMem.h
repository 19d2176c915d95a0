#pragma once
// The kit's private heaps: twelve heaps, one per kind of data, created when the library is
// attached and destroyed when it is detached.
#include <cstdint>

namespace Z::ZMem {

// Heap indexes of the table; the names are those of the live-block report.
enum HeapIndex : uint64_t {
  kGenHeap = 0,   // "GENHEAP": general buffers and records
  kStl = 1,       // "STL": containers and strings
  kObjMgr = 2,    // "OBJMGR": component objects
  kNano = 3,      // "NANO"
  kExpr = 4,      // "EXPR"
  kValue = 5,     // "VALUE"
  kDbSqlite = 6,  // "DBSQLITE"
  kPaths = 7,     // "PATHS"
  kPolicy = 8,    // "POLICY"
  kApi = 9,       // "API"
  kProps = 10,    // "PROPS"
  kProcess = 11,  // no name
  kHeapCount = 12,
};

using OutOfMemoryCallback = void* (*)(uint64_t index, const char* tag, uint32_t reserved,
                                      uint64_t size, void* context);
using WalkCallback = bool (*)(const char* tag, uint32_t reserved, void* block, uint64_t size,
                              void* context);

class HeapBase {
 public:
  virtual bool Walk(WalkCallback callback, void* context) = 0;
  virtual ~HeapBase() = default;
};

// One private heap of the table.
class HeapRel : public HeapBase {
 public:
  bool Walk(WalkCallback callback, void* context) override;
  ~HeapRel() override = default;

  uint64_t index = static_cast<uint64_t>(-1);
  uint8_t noLock = 0;
  uint32_t allocFlags = 0;
  void* heap = nullptr;
  OutOfMemoryCallback onOutOfMemory = nullptr;
  void* callbackContext = nullptr;
};

// The table entry of a heap index.
HeapRel& Heap(uint64_t index);

// Allocates from a heap; null when the heap has no room (after the out-of-memory report).
void* Allocate(HeapRel& entry, uint64_t size);
inline void* Allocate(uint64_t index, uint64_t size) { return Allocate(Heap(index), size); }
// Frees a block on the heap it came from.
void Free(HeapRel& entry, void* block);
inline void Free(uint64_t index, void* block) { Free(Heap(index), block); }
// Grows or shrinks a block on its heap; null (block unchanged) when that fails.
void* Reallocate(HeapRel& entry, void* block, uint64_t size);

}  // namespace Z::ZMem
