#pragma once
// The kit's private heaps: twelve heaps, one per kind of data, so that each kind can be
// measured and, at unload or when memory runs out, reported block by block. The heaps exist
// only from attach to detach (sdk/DllMain.h); before and after, allocations answer null.
#include <cstdint>

#include "platform/Guid.h"
#include "platform/Heap.h"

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
  kProcess = 11,  // no name: reported as "?!?"
  kHeapCount = 12,
};

inline constexpr uint64_t kNoIndex = static_cast<uint64_t>(-1);

using OutOfMemoryCallback = void* (*)(uint64_t index, const char* tag, uint32_t reserved,
                                      uint64_t size, void* context);
using WalkCallback = bool (*)(const char* tag, uint32_t reserved, void* block, uint64_t size,
                              void* context);

class HeapBase {
 public:
  virtual bool Walk(WalkCallback callback, void* context) = 0;
  virtual ~HeapBase() = default;
};

// One private heap of the table. The fields change only at attach and detach, when no other
// thread uses the library.
class HeapRel : public HeapBase {
 public:
  // Calls callback("", 0, block, size, context) for every busy block, holding the heap's lock
  // unless noLock is set. False when the callback stopped the walk or the heap cannot be walked
  // (it does not exist).
  bool Walk(WalkCallback callback, void* context) override;
  ~HeapRel() override = default;

  uint64_t index = kNoIndex;
  uint8_t noLock = 0;
  uint32_t allocFlags = 0;
  void* heap = nullptr;
  OutOfMemoryCallback onOutOfMemory = nullptr;
  void* callbackContext = nullptr;
};

namespace Detail {
// The table is built before any code runs and never destroyed, so a block freed by a late
// static destructor still finds its (cleared) entry.
union HeapTable {
  constexpr HeapTable() : entries() {}
  ~HeapTable() {}
  HeapRel entries[kHeapCount];
};
extern HeapTable gHeapTable;

// What Allocate answers when the heap had no room: the out-of-memory callback's answer.
void* AllocationFailed(HeapRel& entry, uint64_t size);
}  // namespace Detail

// The table entry of a heap index (GENHEAP's for an index past the table).
inline HeapRel& Heap(uint64_t index) { return Detail::gHeapTable.entries[index < kHeapCount ? index : kGenHeap]; }

// Allocates from a heap. When the heap has no room, what the entry's out-of-memory callback
// answers (null after the report with OnOutOfMemory); null at once when the heap does not exist.
// Inline, so that the usual call is the heap's own call and nothing more.
inline void* Allocate(HeapRel& entry, uint64_t size) {
  if (entry.heap == nullptr) return nullptr;
  if (void* block = Platform::HeapAlloc(entry.heap, entry.allocFlags, size)) return block;
  return Detail::AllocationFailed(entry, size);
}
inline void* Allocate(uint64_t index, uint64_t size) { return Allocate(Heap(index), size); }
// Frees a block on the heap it came from; nothing once the heap is gone (the block went with it).
inline void Free(HeapRel& entry, void* block) {
  if (entry.heap == nullptr || block == nullptr) return;
  Platform::HeapFree(entry.heap, entry.allocFlags, block);
}
inline void Free(uint64_t index, void* block) { Free(Heap(index), block); }
// Grows or shrinks a block on its heap; null (block unchanged) when that fails. A null block
// is a new allocation.
void* Reallocate(HeapRel& entry, void* block, uint64_t size);

// The out-of-memory callback of every heap: counts the failure, keeps memory snapshots, traces
// it and reports every live block. Always null.
void* OnOutOfMemory(uint64_t index, const char* tag, uint32_t reserved, uint64_t size,
                    void* context);
// Traces every live block of every created heap, with the first bytes as dump lines. True.
bool ReportLiveBlocks();
// Creates the twelve heaps in index order and fills their entries. False at the first heap
// that cannot be made; the ones made before it stay for DestroyHeaps.
bool CreateHeaps();
// Destroys every created heap and resets its entry. True.
bool DestroyHeaps();
// True from a complete CreateHeaps to the next DestroyHeaps: the library is usable.
bool IsAttached();

// Identifiers of the heap trace messages (area 8, level 4), published with the build.
namespace TraceId {
using Platform::GUID;
// (index u64, size u64) and (index u64, tag, size u64)
inline constexpr GUID kOutOfMemory{0xC532FC29, 0x5AC5, 0x411B, {0xB1, 0x0C, 0x90, 0x60, 0xFD, 0x5F, 0x40, 0x08}};
inline constexpr GUID kOutOfMemoryTagged{0x56D8F682, 0x4977, 0x489C, {0xBB, 0x23, 0x24, 0x92, 0xDC, 0x11, 0x2B, 0x21}};
// no data; then (failures u64, failed bytes u64, heap count u32)
inline constexpr GUID kReportStart{0x97196630, 0x1929, 0x4413, {0x9C, 0x57, 0x57, 0x78, 0x5A, 0xCF, 0x93, 0xB4}};
inline constexpr GUID kReportCounts{0xD969BC82, 0xD7F4, 0x4A5A, {0x9E, 0x3F, 0x3D, 0x0A, 0x97, 0x19, 0x56, 0x58}};
// (name) before a heap's first block
inline constexpr GUID kHeapName{0x57AA9949, 0x8567, 0x41E5, {0xB1, 0xE7, 0xAF, 0x24, 0xA7, 0x63, 0x35, 0xFD}};
// (address, size u64) and (address, tag, size u64)
inline constexpr GUID kBlock{0x49153B59, 0x04EF, 0x4558, {0xA8, 0x4F, 0xA8, 0xB0, 0xAB, 0x0A, 0xFA, 0xA4}};
inline constexpr GUID kBlockTagged{0xBE3E8479, 0x3AB4, 0x40D4, {0xBE, 0x18, 0x5C, 0x64, 0xB5, 0x69, 0x43, 0xB5}};
// (line) for each 16 of the block's first 64 bytes
inline constexpr GUID kDumpLine{0xF9A87962, 0xD92A, 0x49FC, {0x93, 0xA3, 0xD8, 0x6E, 0x05, 0xF9, 0xD4, 0xC8}};
// (leaked bytes u64, leaked blocks u64) of a heap with live blocks
inline constexpr GUID kHeapLeaks{0x2E2DC284, 0x619E, 0x4254, {0x87, 0xCB, 0x02, 0xCF, 0x49, 0x76, 0x7B, 0x92}};
// (blocks u64, bytes u64); then no data
inline constexpr GUID kReportTotals{0xEB26BBC4, 0x3C2A, 0x4857, {0x8F, 0xE9, 0x69, 0x6E, 0x85, 0xB1, 0x45, 0x0E}};
inline constexpr GUID kReportEnd{0x4D1C5736, 0x9E7D, 0x4B0F, {0xB9, 0x24, 0x88, 0x64, 0x05, 0x04, 0x08, 0x7B}};
}  // namespace TraceId

}  // namespace Z::ZMem
