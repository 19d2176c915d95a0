/*
 * Writes through FilteredOutputStream into a scripted stream that logs its writes, and parses the
 * records that arrive. Plain bytes gather in a chunk; a full chunk is filtered and sent as two
 * lengths and a body, and the rest goes out on Flush or destruction. Flush also closes the stream,
 * so later calls to Write and Flush answer 17. GetSize counts the plain bytes of chunks that were
 * sent, not those still waiting. Failures of the filter, the next stream and the chunk buffer are
 * provoked to see what is kept.
 */
#include "cx/FilteredOutputStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cx/FilteredInputStream.h"
#include "cx/MemInputStream.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/StreamFakes.h"

namespace CX::IO {
namespace {

using TestSupport::ChunkRecord;
using TestSupport::FlipOutputFilter;
using TestSupport::ParseRecords;
using TestSupport::SampleBytes;
using TestSupport::ScriptedOutputStream;

// A filtered stream over a scripted next stream, keeping an eye on its filter.
struct Fixture {
  explicit Fixture(uint64_t blockSize = 1) {
    auto owned = std::make_unique<FlipOutputFilter>(blockSize);
    // Taken before ownership moves to the stream. The pointer is good as long as the stream lives,
    // so it must not be used after stream.reset().
    filter = owned.get();
    stream = std::make_unique<FilteredOutputStream>(std::move(owned), &next);
  }
  Result Write(const std::string& bytes, uint64_t& written) { return stream->Write(bytes.data(), bytes.size(), written); }
  std::vector<ChunkRecord> Records() const {
    std::vector<ChunkRecord> records;
    EXPECT_TRUE(ParseRecords(next.data, records));
    return records;
  }
  uint64_t Size() {
    uint64_t size = 99;
    EXPECT_EQ(stream->GetSize(size).code, 0u);
    return size;
  }

  // Declared before the stream and therefore destroyed after it: the stream's destructor may still
  // send a last chunk here.
  ScriptedOutputStream next;
  FlipOutputFilter* filter = nullptr;
  std::unique_ptr<FilteredOutputStream> stream;
};

// A chunk is the largest multiple of the block size within 65536, or a single block if that is
// larger. Blocks of 3 give 21845 * 3 = 65535; blocks of 40000 give one, since two would be 80000;
// a block of 70000 is a chunk by itself.
TEST(FilteredOutputStream, ChunksAreWholeBlocksUpTo64KiB) {
  struct Row {
    uint64_t blockSize;
    uint64_t chunk;
  };
  for (const Row& row : {Row{1, 65536}, Row{16, 65536}, Row{3, 65535}, Row{65536, 65536}, Row{40000, 40000},
                         Row{70000, 70000}}) {
    Fixture f(row.blockSize);
    const std::string plain = SampleBytes(200000);
    uint64_t written = 0;
    ASSERT_EQ(f.Write(plain, written).code, 0u);
    EXPECT_EQ(written, plain.size());
    ASSERT_EQ(f.stream->Flush().code, 0u);
    const auto records = f.Records();
    // Division rounded up: 200000 bytes in chunks of 70000 make three records, the last with
    // 60000.
    ASSERT_EQ(records.size(), (plain.size() + row.chunk - 1) / row.chunk) << row.blockSize;
    uint64_t at = 0;
    for (const ChunkRecord& r : records) {
      EXPECT_EQ(r.plain, std::min<uint64_t>(row.chunk, plain.size() - at)) << row.blockSize;
      // The flip filter adds one marker byte.
      EXPECT_EQ(r.filtered, r.plain + 1);
      // Inverting the first byte back must give the plain byte at the running offset, which shows
      // that the records are in order.
      EXPECT_EQ(static_cast<char>(~r.bytes[0]), plain[at]);
      at += r.plain;
    }
    EXPECT_EQ(f.Size(), plain.size());
  }
}

TEST(FilteredOutputStream, FullChunkGoesOutAtOnceInThreeWrites) {
  Fixture f;
  const std::string plain = SampleBytes(65536);
  uint64_t written = 0;
  ASSERT_EQ(f.Write(plain.substr(0, 65535), written).code, 0u);
  // One byte short of a chunk, and nothing has been sent, not even a header.
  EXPECT_TRUE(f.next.writes.empty());
  EXPECT_EQ(f.Size(), 0u);  // buffered bytes are not counted
  ASSERT_EQ(f.Write(plain.substr(65535), written).code, 0u);
  // Two lengths of four bytes each, then 65536 inverted bytes and the marker.
  EXPECT_EQ(f.next.writes, (std::vector<uint64_t>{4, 4, 65537}));
  EXPECT_EQ(f.Size(), 65536u);
  ASSERT_EQ(f.stream->Flush().code, 0u);
  EXPECT_EQ(f.next.writes.size(), 3u);  // nothing left to send
  EXPECT_EQ(f.next.flushes, 0);         // and the next stream is not flushed
  EXPECT_EQ(f.Records().size(), 1u);
}

// The chunk is sent as soon as it is full, inside the write, and the byte left over waits. The
// size therefore goes from 65536 to 65537 only at the flush.
TEST(FilteredOutputStream, OneByteOverAChunkMakesASecondRecordAtFlush) {
  Fixture f;
  uint64_t written = 0;
  ASSERT_EQ(f.Write(SampleBytes(65537), written).code, 0u);
  EXPECT_EQ(f.Size(), 65536u);
  ASSERT_EQ(f.stream->Flush().code, 0u);
  EXPECT_EQ(f.Size(), 65537u);
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].plain, 65536u);
  EXPECT_EQ(records[1].plain, 1u);
  EXPECT_EQ(records[1].filtered, 2u);
}

TEST(FilteredOutputStream, FlushClosesTheStream) {
  Fixture f;
  uint64_t written = 0;
  ASSERT_EQ(f.Write("", written).code, 0u);  // nothing written, nothing buffered
  // An empty chunk makes no record, so a stream that received nothing leaves nothing behind.
  ASSERT_EQ(f.stream->Flush().code, 0u);
  EXPECT_TRUE(f.next.writes.empty());
  EXPECT_EQ(f.stream->Flush().code, 17u);
  EXPECT_EQ(f.Write("late", written).code, 17u);
  // Closed by the flush, but IsOpen and the name still answer as before: IsOpen does not tell
  // whether writing is possible.
  EXPECT_TRUE(f.stream->IsOpen());
  EXPECT_STREQ(f.stream->GetName(), "scripted");
  f.stream.reset();
  EXPECT_TRUE(f.next.writes.empty());  // a closed stream sends nothing when destroyed
}

TEST(FilteredOutputStream, DestructionSendsTheLastChunk) {
  Fixture f;
  uint64_t written = 0;
  ASSERT_EQ(f.Write("abc", written).code, 0u);
  // No flush before this: the destructor does the sending, but it has no way to report a failure.
  // Callers who need the result have to flush themselves.
  f.stream.reset();
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].plain, 3u);
}

TEST(FilteredOutputStream, OwnedChainClosesOuterBeforeInner) {
  // Destroying the outer stream sends its last record into the inner one before the inner one
  // is destroyed and sends its own.
  ScriptedOutputStream sink;
  auto inner = std::make_unique<FilteredOutputStream>(std::make_unique<FlipOutputFilter>(), &sink);
  // After release() nobody owns the inner stream until the next line hands it to the outer one.
  auto outer = std::make_unique<FilteredOutputStream>(std::make_unique<FlipOutputFilter>(), inner.release());
  // Without this the inner stream would not be destroyed, and its waiting chunk would not reach
  // the sink.
  outer->OwnNextStream();
  uint64_t written = 0;
  ASSERT_EQ(outer->Write("hello", 5, written).code, 0u);
  outer.reset();
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(sink.data, records));
  // The outer stream's header and body gather in one inner chunk, so a single record arrives.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].plain, 8u + 6u);  // the outer record: header, five bytes and the marker
}

TEST(FilteredOutputStream, NotSetUpWithoutNextStreamOrBlockSize) {
  ScriptedOutputStream next;
  FilteredOutputStream noNext(std::make_unique<FlipOutputFilter>(), nullptr);
  FilteredOutputStream noFilter(nullptr, &next);
  // A block size of 0 leaves no valid chunk length, so this stream is unusable although it has
  // both a filter and a next stream.
  FilteredOutputStream noBlock(std::make_unique<FlipOutputFilter>(0), &next);
  for (FilteredOutputStream* s : {&noNext, &noFilter, &noBlock}) {
    uint64_t written = 0, size = 0;
    EXPECT_EQ(s->Write("x", 1, written).code, 18u);
    EXPECT_EQ(s->GetSize(size).code, 18u);
    EXPECT_EQ(s->Flush().code, 18u);
    EXPECT_FALSE(s->IsOpen());
    EXPECT_STREQ(s->GetName(), "");
  }
  EXPECT_TRUE(next.writes.empty());
}

TEST(FilteredOutputStream, FilterFailureKeepsTheFullChunkForARetry) {
  Fixture f;
  // The first chunk passes and the second is refused, with a third still in the caller's hands.
  f.filter->failOnCall = 2;
  const std::string plain = SampleBytes(3 * 65536);
  uint64_t written = 0;
  const Result r = f.Write(plain, written);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "filter refused");
  EXPECT_EQ(written, 2u * 65536);  // the bytes of the failed chunk were taken
  // The refused chunk counts as written for the caller but not in the size, because it has not
  // been sent.
  EXPECT_EQ(f.Size(), 65536u);
  // The next write sends the held chunk before it takes anything.
  ASSERT_EQ(f.stream->Write(plain.data() + written, plain.size() - written, written).code, 0u);
  // Only the third chunk is counted here; the held second one was already reported by the failed
  // write.
  EXPECT_EQ(written, 65536u);
  ASSERT_EQ(f.stream->Flush().code, 0u);
  std::string restored;
  for (const ChunkRecord& rec : f.Records()) {
    for (uint32_t i = 0; i < rec.plain; ++i) restored.push_back(static_cast<char>(~rec.bytes[i]));
  }
  // A caller who goes on from the reported count loses no bytes and sends none twice.
  EXPECT_EQ(restored, plain);
}

TEST(FilteredOutputStream, NextStreamFailuresAndShortWrites) {
  struct Row {
    size_t failOnWrite;
    size_t shortOnWrite;
    uint32_t code;
  };
  // Writes 1 and 2 are the lengths, 3 the filtered bytes.
  for (const Row& row : {Row{1, 0, 13}, Row{3, 0, 13}, Row{0, 1, 11}, Row{0, 2, 11}, Row{0, 3, 11}}) {
    Fixture f;
    f.next.failOnWrite = row.failOnWrite;
    f.next.shortOnWrite = row.shortOnWrite;
    uint64_t written = 0;
    // Three bytes do not fill a chunk, so this succeeds and the trouble appears at the flush.
    ASSERT_EQ(f.Write("abc", written).code, 0u);
    const Result r = f.stream->Flush();
    EXPECT_EQ(r.code, row.code) << row.failOnWrite << row.shortOnWrite;
    // A failure brings the next stream's message along; a short write is found by this stream and
    // has none.
    EXPECT_STREQ(r.message, row.code == 13 ? "WriteFile failed with error 112" : "");
    // The chunk was not sent whole, so it is not counted even if its header got through.
    EXPECT_EQ(f.Size(), 0u);
    EXPECT_EQ(f.stream->Flush().code, 17u);  // closed all the same
  }
}

TEST(FilteredOutputStream, EmptyFilterOutputWritesNoBody) {
  Fixture f;
  f.filter->emitNothing = true;
  uint64_t written = 0;
  ASSERT_EQ(f.Write("abc", written).code, 0u);
  ASSERT_EQ(f.stream->Flush().code, 0u);
  // With nothing to send as a body, the third write is left out and does not go through with
  // length 0.
  EXPECT_EQ(f.next.writes, (std::vector<uint64_t>{4, 4}));
  EXPECT_EQ(f.next.data, TestSupport::MakeRecord(3, 0, ""));
}

using FilteredOutputStreamFaults = TestSupport::ProcessHeapFaults;

TEST_F(FilteredOutputStreamFaults, WithoutAChunkBufferTheStreamIsNotSetUp) {
  ScriptedOutputStream next;
  // In force while the constructor runs, which is when the chunk buffer is allocated.
  FailAll();
  FilteredOutputStream stream(std::make_unique<FlipOutputFilter>(), &next);
  // Memory is available again before the write, and the answer is still 18: the buffer is not
  // asked for a second time.
  Heal();
  uint64_t written = 0;
  EXPECT_EQ(stream.Write("abc", 3, written).code, 18u);
  EXPECT_FALSE(stream.IsOpen());
}

}  // namespace
}  // namespace CX::IO
