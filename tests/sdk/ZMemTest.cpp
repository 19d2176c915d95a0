/*
 * Checks allocation on the heaps of the table and the messages traced for live blocks and failed
 * requests. The report tests hold blocks on chosen heaps, start a KitTrace, trigger a report and
 * read the recorded messages back in order. That order carries meaning: a heap's name comes before
 * its blocks, a block's dump lines come right after it, and the heap's leak counts close the
 * group. Failure counters and the fault hook are shared by the whole process, so tests compare
 * with counts read beforehand and reset the hook when done.
 */
#include "sdk/ZMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cx/Wpp.h"
#include "platform/HeapFaults.h"
#include "platform/Threads.h"
#include "sdk/OutOfMemoryStatistics.h"
#include "tests/support/KitTrace.h"

namespace {

using Platform::TraceRecord;
using TestSupport::DataAs;
using TestSupport::DataText;
using TestSupport::KitTrace;
namespace ZMem = Z::ZMem;
namespace TraceId = Z::ZMem::TraceId;

// Heap messages need both this level and this area enabled; two tests below withhold one of them
// and expect silence.
constexpr uint8_t kHeapLevel = Z::Wpp::kLevelInformation;
constexpr uint32_t kHeapArea = Z::Wpp::kAreaHeaps;

// What a live-block report said about one block.
struct BlockReport {
  bool found = false;
  std::string heapName;
  uint64_t size = 0;
  // One text for each dump line of up to 16 bytes; stays empty for a block of no bytes.
  std::vector<std::string> lines;
};

// Finds the block at `address` in a report and collects the heap name above it and its lines.
BlockReport FindBlock(const std::vector<TraceRecord>& records, const void* address) {
  BlockReport report;
  std::string heapName;
  for (size_t i = 0; i < records.size(); ++i) {
    const TraceRecord& record = records[i];
    // The name is sent once, before a heap's first block, so the latest one seen holds for the
    // blocks that follow it.
    if (record.message == TraceId::kHeapName) heapName = DataText(record.data.at(0));
    if (record.message != TraceId::kBlock || DataAs<const void*>(record.data.at(0)) != address) {
      continue;
    }
    report.found = true;
    report.heapName = heapName;
    report.size = DataAs<uint64_t>(record.data.at(1));
    // Dump lines are matched to their block by position alone: the first message of another kind
    // ends them.
    for (size_t j = i + 1; j < records.size() && records[j].message == TraceId::kDumpLine; ++j) {
      report.lines.push_back(DataText(records[j].data.at(0)));
    }
    break;
  }
  return report;
}

// A block on a heap for the length of a test.
class HeapBlock {
 public:
  // An empty vector asks for a block of size 0 and copies nothing. A failed allocation leaves
  // block_ null, which a test can see through get().
  HeapBlock(uint64_t heap, const std::vector<uint8_t>& bytes)
      : heap_(heap), block_(ZMem::Allocate(heap, bytes.size())) {
    if (block_ != nullptr && !bytes.empty()) std::memcpy(block_, bytes.data(), bytes.size());
  }
  ~HeapBlock() { ZMem::Free(heap_, block_); }
  // A copy would free the same block a second time.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  void* get() const { return block_; }

 private:
  uint64_t heap_;
  void* block_;
};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Values wrap after 255: counting from 1, the byte at index 254 is 255 and the next is 0.
std::vector<uint8_t> Counting(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A hexadecimal part padded as the report pads a short line.
std::string Padded(const std::string& hex) { return hex + std::string(48 - hex.size(), ' '); }

struct DumpCase {
  // Also becomes part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  const char* what;
  uint64_t heap;
  std::vector<uint8_t> bytes;
  const char* heapName;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output;
// without it the struct would be printed as raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.what; }

class LiveBlockDump : public testing::TestWithParam<DumpCase> {};

TEST_P(LiveBlockDump, ShowsTheFirstBytesUnderTheHeapName) {
  const DumpCase& c = GetParam();
  HeapBlock block(c.heap, c.bytes);
  ASSERT_NE(block.get(), nullptr);
  KitTrace trace(kHeapLevel, kHeapArea);
  EXPECT_TRUE(ZMem::ReportLiveBlocks());

  // Other live blocks may stand in the same report, so the block is looked up by its address and
  // not by its place.
  const BlockReport report = FindBlock(trace.Records(), block.get());
  ASSERT_TRUE(report.found);
  EXPECT_EQ(report.heapName, c.heapName);
  // The full size is reported even where the dump stops early: 100 for the case that shows 64
  // bytes.
  EXPECT_EQ(report.size, c.bytes.size());
  EXPECT_EQ(report.lines, c.lines);
}

// A dump shows at most 64 bytes, 16 to a line. Each byte takes three characters, so the
// hexadecimal part is 48 wide: the three bytes of abc take 9 and are followed by 39 spaces. In the
// text part 0x20 and 0x7E appear as themselves, while 0x1F, 0x7F, 0x00 and 0xFF become dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveBlockDump,
    testing::Values(
        DumpCase{"ThreeLetters", ZMem::kStl, Bytes("abc"), "STL", {Padded("61 62 63 ") + " | abc"}},
        DumpCase{"TwentyBytes", ZMem::kGenHeap, Counting(20, 'A'), "GENHEAP",
                 {"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  | ABCDEFGHIJKLMNOP",
                  Padded("51 52 53 54 ") + " | QRST"}},
        DumpCase{"OnlyTheFirst64Of100",
                 ZMem::kProps,
                 Counting(100, 0x30),
                 "PROPS",
                 {"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  | 0123456789:;<=>?",
                  "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  | @ABCDEFGHIJKLMNO",
                  "50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F  | PQRSTUVWXYZ[\\]^_",
                  "60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F  | `abcdefghijklmno"}},
        DumpCase{"UnprintableAsDots", ZMem::kValue, {0x1F, 'a', 0x7F, 0x20, 0x7E, 0x00, 0xFF},
                 "VALUE", {Padded("1F 61 7F 20 7E 00 FF ") + " | .a. ~.."}},
        DumpCase{"ExactlyOneLine", ZMem::kApi, Counting(16, 'a'), "API",
                 {"61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70  | abcdefghijklmnop"}},
        DumpCase{"UnnamedHeap", ZMem::kProcess, Bytes("z"), "?!?", {Padded("7A ") + " | z"}},
        DumpCase{"EmptyBlock", ZMem::kPolicy, {}, "POLICY", {}}),
    [](const testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.what); });

// Every heap's leak message and the totals agree with the blocks the report listed.
TEST(LiveBlockReport, CountsAgreeWithTheBlocksListed) {
  // Two blocks on one heap and one on another give both the sums per heap and the totals something
  // to add: at least 47 bytes in 2 blocks for STL and 300 bytes in 1 for DBSQLITE.
  HeapBlock a(ZMem::kStl, Counting(40, 1));
  HeapBlock b(ZMem::kStl, Counting(7, 1));
  HeapBlock c(ZMem::kDbSqlite, Counting(300, 1));
  KitTrace trace(kHeapLevel, kHeapArea);
  ZMem::ReportLiveBlocks();
  const std::vector<TraceRecord> records = trace.Records();

  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records.front().message, TraceId::kReportStart);
  EXPECT_TRUE(records.front().data.empty());
  ASSERT_EQ(records[1].message, TraceId::kReportCounts);
  ASSERT_EQ(records[1].data.size(), 3u);
  // The counters are read after the report was made, which works because no allocation fails in
  // between.
  EXPECT_EQ(DataAs<uint64_t>(records[1].data[0]), ZMem::Statistics().failures.load());
  EXPECT_EQ(DataAs<uint64_t>(records[1].data[1]), ZMem::Statistics().failedBytes.load());
  EXPECT_EQ(DataAs<uint32_t>(records[1].data[2]), 12u);
  EXPECT_EQ(records.back().message, TraceId::kReportEnd);

  // The heap counters run from a heap's name to its leak message, which adds them to the overall
  // ones and sets them back to 0.
  uint64_t heapBlocks = 0, heapBytes = 0, allBlocks = 0, allBytes = 0;
  std::vector<std::string> heapsWithLeaks;
  std::string heapName;
  bool sawTotals = false;
  for (const TraceRecord& record : records) {
    if (record.message == TraceId::kHeapName) {
      EXPECT_EQ(heapBlocks, 0u) << "a heap's name comes before its first block only";
      heapName = DataText(record.data.at(0));
    } else if (record.message == TraceId::kBlock) {
      ++heapBlocks;
      heapBytes += DataAs<uint64_t>(record.data.at(1));
    } else if (record.message == TraceId::kHeapLeaks) {
      // A leak message carries bytes first and then blocks; the totals message further down has
      // them the other way round.
      EXPECT_EQ(DataAs<uint64_t>(record.data.at(0)), heapBytes) << heapName;
      EXPECT_EQ(DataAs<uint64_t>(record.data.at(1)), heapBlocks) << heapName;
      heapsWithLeaks.push_back(heapName);
      allBlocks += heapBlocks;
      allBytes += heapBytes;
      heapBlocks = heapBytes = 0;
    } else if (record.message == TraceId::kReportTotals) {
      EXPECT_EQ(DataAs<uint64_t>(record.data.at(0)), allBlocks);
      EXPECT_EQ(DataAs<uint64_t>(record.data.at(1)), allBytes);
      sawTotals = true;
    }
  }
  EXPECT_TRUE(sawTotals);
  // At least 3 and not exactly 3, because the process may hold live blocks besides those of this
  // test.
  EXPECT_GE(allBlocks, 3u);
  EXPECT_NE(std::find(heapsWithLeaks.begin(), heapsWithLeaks.end(), "STL"), heapsWithLeaks.end());
  EXPECT_NE(std::find(heapsWithLeaks.begin(), heapsWithLeaks.end(), "DBSQLITE"),
            heapsWithLeaks.end());
}

TEST(LiveBlockReport, SendsNothingWhileTracingIsOff) {
  HeapBlock block(ZMem::kStl, Bytes("quiet"));
  KitTrace trace(Z::Wpp::kLevelVerbose, Z::Wpp::kAreaComponents);  // enabled, but not area 8
  // Empty records alone would not reveal a send that was tried and failed; both counters standing
  // still does.
  const uint64_t sent = Z::Wpp::SentCount();
  const uint64_t failed = Z::Wpp::FailedCount();
  // The answer is true even though nothing is traced, so it does not tell whether a report went
  // out.
  EXPECT_TRUE(ZMem::ReportLiveBlocks());
  EXPECT_TRUE(trace.Records().empty());
  EXPECT_EQ(Z::Wpp::SentCount(), sent);
  EXPECT_EQ(Z::Wpp::FailedCount(), failed);
}

// A heap message is informational: a controller at warning level gets none.
TEST(LiveBlockReport, NeedsInformationLevel) {
  HeapBlock block(ZMem::kStl, Bytes("quiet"));
  KitTrace trace(Z::Wpp::kLevelWarning, kHeapArea);
  ZMem::ReportLiveBlocks();
  EXPECT_TRUE(trace.Records().empty());
}

struct FailureCase {
  const char* what;
  uint64_t heap;
  uint64_t size;
  bool injected;  // failed by the fault hook rather than by its size
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class OutOfMemory : public testing::TestWithParam<FailureCase> {
 protected:
  // Runs even when an ASSERT ended the test early, so an armed failure cannot hit a later test.
  void TearDown() override { Platform::HeapFaults::Reset(); }
};

TEST_P(OutOfMemory, GivesNullAfterCountingAndReporting) {
  const FailureCase& c = GetParam();
  const ZMem::OutOfMemoryStatistics& stats = ZMem::Statistics();
  // Earlier tests may have added to these counters, so only the difference is checked.
  const uint64_t failures = stats.failures.load();
  const uint64_t failedBytes = stats.failedBytes.load();
  HeapBlock witness(ZMem::kGenHeap, Bytes("still here"));
  KitTrace trace(kHeapLevel, kHeapArea);
  // Armed after the witness and the trace exist, so that the failure falls on the Allocate under
  // test and not on theirs.
  if (c.injected) Platform::HeapFaults::FailAllocations(0, 1);

  EXPECT_EQ(ZMem::Allocate(c.heap, c.size), nullptr);

  EXPECT_EQ(stats.failures.load(), failures + 1);
  // The requested size is counted although no memory was given: 48 for the object heap's case.
  EXPECT_EQ(stats.failedBytes.load(), failedBytes + c.size);
  EXPECT_EQ(stats.lastHeap.load(), c.heap);
  EXPECT_EQ(stats.lastThread.load(), Platform::GetCurrentThreadId());
  EXPECT_EQ(stats.memoryStatus.length, 64u);
  EXPECT_NE(stats.memoryStatus.totalPhys, 0u);
  EXPECT_NE(stats.processMemory.workingSetSize, 0u);

  // The failure message, then a whole live-block report that still lists the other blocks.
  const std::vector<TraceRecord> records = trace.Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].message, TraceId::kOutOfMemory);
  ASSERT_EQ(records[0].data.size(), 2u);
  EXPECT_EQ(DataAs<uint64_t>(records[0].data[0]), c.heap);
  EXPECT_EQ(DataAs<uint64_t>(records[0].data[1]), c.size);
  EXPECT_EQ(records[1].message, TraceId::kReportStart);
  EXPECT_EQ(records.back().message, TraceId::kReportEnd);
  EXPECT_TRUE(FindBlock(records, witness.get()).found);
}

// A request of 2^42 bytes (4 TiB) fails by its size alone; 48 bytes or 1 byte would normally be
// granted, so those cases need the hook.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfMemory,
    testing::Values(FailureCase{"TooLargeForAnyHeap", ZMem::kPolicy, uint64_t{1} << 42, false},
                    FailureCase{"InjectedOnTheObjectHeap", ZMem::kObjMgr, 48, true},
                    FailureCase{"InjectedOnTheUnnamedHeap", ZMem::kProcess, 1, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

// A callback of the caller's own supplies the memory instead, with the entry's index and context.
TEST(OutOfMemoryCallback, AnswersInPlaceOfTheHeap) {
  // The callback captures nothing and records what it was given here, reached through the entry's
  // context pointer. The struct must therefore outlive each Allocate on that entry.
  struct Seen {
    uint64_t index = 0;
    uint64_t size = 0;
    std::string tag = "unset";
    char spare[8] = {};
  } seen;
  ZMem::HeapRel entry;
  entry.index = 7;
  // Borrows the heap behind kPaths; index 7 is set separately, and it is what the callback
  // receives.
  entry.heap = ZMem::Heap(ZMem::kPaths).heap;
  entry.callbackContext = &seen;
  entry.onOutOfMemory = [](uint64_t index, const char* tag, uint32_t, uint64_t size,
                           void* context) -> void* {
    auto* s = static_cast<Seen*>(context);
    s->index = index;
    s->size = size;
    s->tag = tag;
    return s->spare;
  };
  Platform::HeapFaults::FailAllocations(0, 1);
  // The callback's pointer comes back unchanged as the result. It points into seen and not at a
  // heap block, so it must not go to Free; the 5 bytes asked for fit into the 8 spare ones.
  EXPECT_EQ(ZMem::Allocate(entry, 5), seen.spare);
  Platform::HeapFaults::Reset();
  EXPECT_EQ(seen.index, 7u);
  EXPECT_EQ(seen.size, 5u);
  EXPECT_EQ(seen.tag, "");

  // With no callback set, the same failure has to end in a null result.
  entry.onOutOfMemory = nullptr;
  Platform::HeapFaults::FailAllocations(0, 1);
  EXPECT_EQ(ZMem::Allocate(entry, 5), nullptr);
  Platform::HeapFaults::Reset();
}

// A tagged failure carries the tag between the index and the size.
TEST(OutOfMemoryCallback, TaggedFailureTracesTheTag) {
  KitTrace trace(kHeapLevel, kHeapArea);
  // Calls the failure handler directly, so no allocation has to fail for it.
  EXPECT_EQ(ZMem::OnOutOfMemory(ZMem::kNano, "NanoImage", 0, 96, nullptr), nullptr);
  const auto tagged = trace.Records(TraceId::kOutOfMemoryTagged);
  ASSERT_EQ(tagged.size(), 1u);
  ASSERT_EQ(tagged[0].data.size(), 3u);
  EXPECT_EQ(DataAs<uint64_t>(tagged[0].data[0]), ZMem::kNano);
  EXPECT_EQ(DataText(tagged[0].data[1]), "NanoImage");
  EXPECT_EQ(DataAs<uint64_t>(tagged[0].data[2]), 96u);
  // The tagged message takes the place of the plain one and is not sent in addition to it.
  EXPECT_TRUE(trace.Records(TraceId::kOutOfMemory).empty());
}

TEST(HeapWalk, SeesLiveBlocksAndStopsWhenAsked) {
  HeapBlock first(ZMem::kPaths, Bytes("first"));
  HeapBlock second(ZMem::kPaths, Bytes("second!"));
  struct Walked {
    std::vector<std::pair<void*, uint64_t>> blocks;
    // The default lets a walk run to its end.
    size_t stopAfter = SIZE_MAX;
  };
  // Returning false ends the walk. The block is stored before the comparison, so with stopAfter at
  // 1 the first block gives 1 < 1 and the walk stops with one block collected.
  const ZMem::WalkCallback collect = [](const char* tag, uint32_t reserved, void* block,
                                        uint64_t size, void* context) {
    auto* walked = static_cast<Walked*>(context);
    EXPECT_STREQ(tag, "");
    EXPECT_EQ(reserved, 0u);
    walked->blocks.emplace_back(block, size);
    return walked->blocks.size() < walked->stopAfter;
  };

  Walked all;
  EXPECT_TRUE(ZMem::Heap(ZMem::kPaths).Walk(collect, &all));
  // The walk gives the size that was asked for, 5 here and 7 below, not one rounded up by the
  // heap.
  EXPECT_NE(std::find(all.blocks.begin(), all.blocks.end(), std::make_pair(first.get(), uint64_t{5})),
            all.blocks.end());
  EXPECT_NE(std::find(all.blocks.begin(), all.blocks.end(), std::make_pair(second.get(), uint64_t{7})),
            all.blocks.end());

  Walked stopped;
  stopped.stopAfter = 1;
  // Two blocks are live on this heap, so there is more to visit when the callback stops. A stopped
  // walk answers false, just as the entry without a heap does below.
  EXPECT_FALSE(ZMem::Heap(ZMem::kPaths).Walk(collect, &stopped));
  EXPECT_EQ(stopped.blocks.size(), 1u);

  // A default entry has no heap, so the callback is not called at all.
  ZMem::HeapRel absent;
  Walked none;
  EXPECT_FALSE(absent.Walk(collect, &none));
  EXPECT_TRUE(none.blocks.empty());
}

// Blocks live on the heap they were asked from, grow there, and leave it when freed.
TEST(HeapAllocation, BlocksStayOnTheirHeap) {
  void* block = ZMem::Allocate(ZMem::kExpr, 10);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 10);
  // Growing may move the block, so from here on only the new pointer is used; the ten bytes
  // written before must have come along.
  void* grown = ZMem::Reallocate(ZMem::Heap(ZMem::kExpr), block, 4000);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);

  KitTrace trace(kHeapLevel, kHeapArea);
  ZMem::ReportLiveBlocks();
  BlockReport report = FindBlock(trace.Records(), grown);
  EXPECT_TRUE(report.found);
  EXPECT_EQ(report.heapName, "EXPR");
  EXPECT_EQ(report.size, 4000u);

  ZMem::Free(ZMem::kExpr, grown);
  // Drops the first report's records; otherwise FindBlock would still come upon the block there
  // after it was freed.
  Platform::TraceController::Clear();
  ZMem::ReportLiveBlocks();
  // Only the address is compared, so the freed memory is not read.
  EXPECT_FALSE(FindBlock(trace.Records(), grown).found);
}

}  // namespace
