/*
 * Keeps a table of private heaps and reports the blocks still live in them. CreateHeaps fills the
 * table and sets the attached flag; DestroyHeaps clears the flag and empties the table. An
 * allocation that fails goes through its entry's handler, OnOutOfMemory, which records the failure
 * in shared statistics and then runs ReportLiveBlocks. That report walks one heap after another
 * with HeapRel::Walk, and ReportBlock traces and counts what the walk finds.
 */
#include "sdk/ZMem.h"

#include <cstring>
#include <iterator>

#include "cx/Wpp.h"
#include "platform/Heap.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "sdk/DllMain.h"
#include "sdk/OutOfMemoryStatistics.h"

namespace Z::ZMem {
namespace {

using Platform::HANDLE;

constexpr uint32_t kHeapCountValue = kHeapCount;
// Only the first bytes of a block are dumped, 16 to a line.
constexpr uint64_t kDumpBytes = 64;
constexpr size_t kBytesPerLine = 16;
// Two digits and a space for each byte: 3 * 16 = 48 characters.
constexpr size_t kHexWidth = 3 * kBytesPerLine;

// The report's names; index 11 has none.
constexpr const char* kHeapNames[] = {"GENHEAP", "STL",   "OBJMGR", "NANO", "EXPR", "VALUE",
                                      "DBSQLITE", "PATHS", "POLICY", "API",  "PROPS"};
constexpr const char* kUnnamedHeap = "?!?";

// Constant-initialised, so a failure during another file's static construction can already be
// counted.
constinit OutOfMemoryStatistics gStatistics;
std::atomic<bool> gAttached{false};

// A heap trace statement.
template <typename... Args>
void HeapTrace(const Platform::GUID& id, const Args&... args) {
  Wpp::Trace(Wpp::kAreaHeaps, Wpp::kLevelInformation, id, args...);
}

bool HeapTracing() { return Wpp::IsEnabled(Wpp::kLevelInformation, Wpp::kAreaHeaps); }

const char* HeapName(uint64_t index) {
  return index < std::size(kHeapNames) ? kHeapNames[index] : kUnnamedHeap;
}

// Holds a heap's lock for a walk.
class HeapHold {
 public:
  HeapHold(HANDLE heap, bool take) : heap_(heap), held_(take && Platform::HeapLock(heap)) {}
  ~HeapHold() {
    if (held_) Platform::HeapUnlock(heap_);
  }
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
  // Tells a refused lock from one that was not asked for; both leave held_ false.
  bool Failed(bool wanted) const { return wanted && !held_; }

 private:
  HANDLE heap_;
  bool held_;
};

// One dump line: the hexadecimal part (padded to 48 characters on a short line), " | ", then
// the bytes 0x20-0x7E as themselves and others as ".". Kept on the stack: the report may run
// because memory is exhausted.
struct DumpLine {
  // 48 + 3 + 16 characters and the terminator make 68 bytes, so count must not exceed 16.
  char text[kHexWidth + 3 + kBytesPerLine + 1];
};

void FormatDumpLine(const uint8_t* bytes, size_t count, DumpLine& line) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* out = line.text;
  for (size_t i = 0; i < count; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
    *out++ = ' ';
  }
  // Each byte took three characters, so steps of three end exactly at column 48: 5 bytes fill 15
  // characters, and 11 steps add the other 33.
  while (out < line.text + kHexWidth) {
    std::memcpy(out, "   ", 3);
    out += 3;
  }
  std::memcpy(out, " | ", 3);
  out += 3;
  for (size_t i = 0; i < count; ++i) {
    *out++ = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
  }
  *out = '\0';
}

// What the report counts for one heap and for all of them.
struct HeapCounts {
  uint64_t leakedBlocks = 0;
  uint64_t secondCount = 0;  // kept beside the first count, as the report always has
  uint64_t leakedBytes = 0;
};

struct ReportContext {
  uint64_t index;
  HeapCounts counts;
};

// Reports one live block: the heap's name before its first block, the block, its dump lines.
bool ReportBlock(const char* tag, uint32_t, void* block, uint64_t size, void* context) {
  auto& report = *static_cast<ReportContext*>(context);
  // A count of 0 marks the heap's first block, so the counters must be raised after this test; a
  // heap without live blocks never has its name traced.
  if (report.counts.leakedBlocks == 0) HeapTrace(TraceId::kHeapName, HeapName(report.index));
  const void* address = block;
  if (tag != nullptr && tag[0] != '\0') {
    HeapTrace(TraceId::kBlockTagged, address, tag, size);
  } else {
    HeapTrace(TraceId::kBlock, address, size);
  }
  // Skips the formatting when nobody listens; the counts below are kept either way.
  if (HeapTracing()) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    const uint64_t dumped = size < kDumpBytes ? size : kDumpBytes;
    DumpLine line;
    // A block of 20 bytes gives a line of 16 and a line of 4; one of 70 bytes stops at 64, after
    // four full lines.
    for (uint64_t at = 0; at < dumped; at += kBytesPerLine) {
      const uint64_t left = dumped - at;
      FormatDumpLine(bytes + at, left < kBytesPerLine ? left : kBytesPerLine, line);
      HeapTrace(TraceId::kDumpLine, static_cast<const char*>(line.text));
    }
  }
  ++report.counts.leakedBlocks;
  ++report.counts.secondCount;
  report.counts.leakedBytes += size;
  return true;
}

}  // namespace

// True only when the walk reached the heap's end. A missing heap, a refused lock, a callback that
// returns false or a walk error gives false, and the callback may have seen some blocks by then.
bool HeapRel::Walk(WalkCallback callback, void* context) {
  if (heap == nullptr) return false;
  const bool lock = noLock == 0;
  HeapHold hold(heap, lock);
  if (hold.Failed(lock)) return false;
  Platform::PROCESS_HEAP_ENTRY entry{};
  // HeapWalk starts at the beginning for a zeroed entry and continues from the entry it filled
  // last, so the record must stay unchanged between calls.
  while (Platform::HeapWalk(heap, &entry)) {
    if ((entry.flags & Platform::kProcessHeapEntryBusy) == 0 || entry.data == nullptr) continue;
    uint64_t size = entry.size;
    if (size == UINT32_MAX) {  // the walk record shows no more; ask for the exact size
      const size_t exact = Platform::HeapSize(heap, allocFlags, entry.data);
      if (exact != static_cast<size_t>(-1)) size = exact;
    }
    if (!callback("", 0, entry.data, size, context)) return false;
  }
  // HeapWalk returns false at the end and on an error alike; only the last error tells them apart.
  // It is read before hold's destructor unlocks the heap, which could change it.
  return Platform::GetLastError() == Platform::kErrorNoMoreItems;
}

namespace Detail {

constinit HeapTable gHeapTable;

// The handler's result becomes the allocation's result; without a handler the allocation just
// yields null.
void* AllocationFailed(HeapRel& entry, uint64_t size) {
  if (entry.onOutOfMemory == nullptr) return nullptr;
  return entry.onOutOfMemory(entry.index, "", 0, size, entry.callbackContext);
}

}  // namespace Detail

void* Reallocate(HeapRel& entry, void* block, uint64_t size) {
  if (block == nullptr) return Allocate(entry, size);
  if (entry.heap == nullptr) return nullptr;
  // The block must come from this same heap. When the resize fails the result is null and the old
  // block stays valid, still owned by the caller.
  return Platform::HeapReAlloc(entry.heap, entry.allocFlags, block, size);
}

void* OnOutOfMemory(uint64_t index, const char* tag, uint32_t, uint64_t size, void*) {
  // Relaxed order suffices for separate counters, but a reader may see values that belong to
  // different failures.
  gStatistics.failures.fetch_add(1, std::memory_order_relaxed);
  gStatistics.failedBytes.fetch_add(size, std::memory_order_relaxed);
  gStatistics.lastHeap.store(index, std::memory_order_relaxed);
  gStatistics.lastThread.store(Platform::GetCurrentThreadId(), std::memory_order_relaxed);

  Platform::MEMORYSTATUSEX status{};
  // The system call fails unless the structure's length is set first.
  status.length = sizeof(status);
  if (Platform::GlobalMemoryStatusEx(&status)) {
    // The query runs before the flag is taken, so the flag is held just for the copy.
    SpinFlagHold hold(gStatistics.memoryStatusFlag);
    gStatistics.memoryStatus = status;
  }
  Platform::PROCESS_MEMORY_COUNTERS_EX counters{};
  if (Platform::K32GetProcessMemoryInfo(Platform::kCurrentProcess, &counters, sizeof(counters))) {
    SpinFlagHold hold(gStatistics.processMemoryFlag);
    gStatistics.processMemory = counters;
  }

  if (tag != nullptr && tag[0] != '\0') {
    HeapTrace(TraceId::kOutOfMemoryTagged, index, tag, size);
  } else {
    HeapTrace(TraceId::kOutOfMemory, index, size);
  }
  ReportLiveBlocks();
  return nullptr;
}

bool ReportLiveBlocks() {
  HeapTrace(TraceId::kReportStart);
  const uint64_t failures = gStatistics.failures.load(std::memory_order_relaxed);
  const uint64_t failedBytes = gStatistics.failedBytes.load(std::memory_order_relaxed);
  HeapTrace(TraceId::kReportCounts, failures, failedBytes, kHeapCountValue);
  HeapCounts totals;
  for (uint64_t index = 0; index < kHeapCount; ++index) {
    HeapRel& entry = Heap(index);
    if (entry.index == kNoIndex || entry.heap == nullptr) continue;  // never created
    ReportContext report{index, {}};
    // The walk's result is not used: a walk that stops early still adds the blocks it counted.
    entry.Walk(&ReportBlock, &report);
    if (report.counts.leakedBlocks != 0) {
      HeapTrace(TraceId::kHeapLeaks, report.counts.leakedBytes, report.counts.leakedBlocks);
    }
    totals.leakedBlocks += report.counts.leakedBlocks;
    totals.leakedBytes += report.counts.leakedBytes;
  }
  // Blocks come first here, while the line for one heap gives bytes first. Three blocks of 100
  // bytes in one heap and one of 50 in another give 4 and 350.
  HeapTrace(TraceId::kReportTotals, totals.leakedBlocks, totals.leakedBytes);
  HeapTrace(TraceId::kReportEnd);
  return true;
}

bool CreateHeaps() {
  for (uint64_t index = 0; index < kHeapCount; ++index) {
    HANDLE heap = Platform::HeapCreate(0, 0, 0);
    // Heaps made before the failure stay in the table with the attached flag unset; DestroyHeaps
    // can free such a partly filled table.
    if (heap == nullptr) return false;
    HeapRel& entry = Heap(index);
    entry.index = index;
    entry.noLock = 0;
    entry.allocFlags = 0;
    entry.heap = heap;
    entry.onOutOfMemory = &OnOutOfMemory;
    entry.callbackContext = nullptr;
  }
  // Set last with release order, so a thread that sees true through IsAttached also sees the
  // filled entries.
  gAttached.store(true, std::memory_order_release);
  return true;
}

bool DestroyHeaps() {
  gAttached.store(false, std::memory_order_release);
  for (uint64_t index = 0; index < kHeapCount; ++index) {
    HeapRel& entry = Heap(index);
    // Destroying a heap frees its live blocks with it, so no pointer into it may be used
    // afterwards, and a report of those blocks must run earlier.
    if (entry.heap != nullptr) Platform::HeapDestroy(entry.heap);
    entry.heap = nullptr;
    entry.index = kNoIndex;
    entry.noLock = 0;
    entry.allocFlags = 0;
    entry.onOutOfMemory = nullptr;
    entry.callbackContext = nullptr;
  }
  return true;
}

bool IsAttached() { return gAttached.load(std::memory_order_acquire); }

// Refers to the live counters, which other threads may change while the caller reads them.
const OutOfMemoryStatistics& Statistics() { return gStatistics; }

namespace {

// The library's load and unload. They sit beside the heap table so that every program holding
// the allocator attaches, the static library as the shared one.
__attribute__((constructor)) void LoadLibraryEntry() { Z::ProcessAttach(); }
__attribute__((destructor)) void UnloadLibraryEntry() { Z::ProcessDetach(); }

}  // namespace

}  // namespace Z::ZMem
