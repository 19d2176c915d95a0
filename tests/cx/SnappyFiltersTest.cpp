/*
 * Drives the Snappy filters both through filtered streams and by direct calls. Compress writes
 * plain bytes through the output filter into a pool, ParseRecords takes the stored records apart
 * for inspection, and Restore copies them back through the input filter, so a round trip covers
 * both directions. A record is an 8-byte header and one Snappy block holding at most 65536 plain
 * bytes. The remaining tests feed damaged or cut records, stack two filtered streams, and make
 * allocations fail.
 */
#include <gtest/gtest.h>
#include <snappy.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cx/Copy.h"
#include "cx/DynMemPool.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "cx/SnappyOutputFilter.h"
#include "tests/support/ProcessHeapFaults.h"
#include "tests/support/StreamFakes.h"

namespace CX::Archive {
namespace {

using TestSupport::ChunkRecord;
using TestSupport::MakeRecord;
using TestSupport::ParseRecords;
using TestSupport::SampleBytes;

// Writes `plain` through a Snappy filtered stream into a pool and returns the stored bytes.
std::string Compress(const std::string& plain) {
  Util::DynMemPool pool;
  IO::MemOutputStream sink(pool);
  IO::FilteredOutputStream out(std::make_unique<SnappyOutputFilter>(), &sink);
  uint64_t written = 0;
  EXPECT_EQ(out.Write(plain.data(), plain.size(), written).code, 0u);
  EXPECT_EQ(written, plain.size());
  // A last chunk shorter than 65536 bytes goes out with the flush, so the pool is read only after
  // it.
  EXPECT_EQ(out.Flush().code, 0u);
  return std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize());
}

// Reads stored bytes back through a Snappy filtered stream; the copy's result.
Result Restore(const std::string& stored, std::string& plain) {
  const std::vector<char> exact(stored.begin(), stored.end());  // reading past it is caught
  IO::MemInputStream next(exact.data(), exact.size());
  IO::FilteredInputStream in(std::make_unique<SnappyInputFilter>(), &next);
  CX::String sink;
  IO::MemOutputStream out(sink);
  const Result r = IO::Copy(in, out);
  // The bytes copied before an error are handed over as well, so the caller has to look at the
  // result first.
  plain.assign(sink.data(), sink.size());
  return r;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Random bytes
// hardly compress, which puts the upper size limit of a record to the test.
std::string RandomBytes(size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(SnappyFilters, RoundTripsAcrossChunkSizes) {
  // The sizes sit on and next to the chunk limit; the largest makes 16 full chunks and one of 3
  // bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000},
                      size_t{16 * 65536 + 3}}) {
    for (const std::string& plain : {SampleBytes(size, 3), RandomBytes(size)}) {
      const std::string stored = Compress(plain);
      std::vector<ChunkRecord> records;
      ASSERT_TRUE(ParseRecords(stored, records));
      // The division rounds up: 0 bytes give no record, 65536 give one and 65537 give two.
      ASSERT_EQ(records.size(), (size + 65535) / 65536) << size;
      for (size_t i = 0; i < records.size(); ++i) {
        // Only the last record may be short. For 65537 bytes, record 0 holds 65536 and record 1
        // holds 65537 - 65536 = 1.
        EXPECT_EQ(records[i].plain, i + 1 < records.size() ? 65536u : size - 65536 * i);
        // This is Snappy's own worst case for a block. A full chunk may grow to 32 + 65536 + 10922
        // = 76490 bytes.
        EXPECT_LE(records[i].filtered, 32 + records[i].plain + records[i].plain / 6);
        // Each record is a raw block of its own chunk.
        size_t length = 0;
        // A Snappy block starts with its uncompressed length, so this reads the size without
        // unpacking the data.
        ASSERT_TRUE(snappy::GetUncompressedLength(records[i].bytes.data(), records[i].bytes.size(), &length));
        EXPECT_EQ(length, records[i].plain);
      }
      std::string restored;
      ASSERT_EQ(Restore(stored, restored).code, 0u) << size;
      EXPECT_TRUE(restored == plain) << size;
    }
  }
}

TEST(SnappyFilters, FourRecordsFor200000Bytes) {
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(Compress(SampleBytes(200000)), records));
  ASSERT_EQ(records.size(), 4u);
  // Three full chunks take 196608 bytes, which leaves 200000 - 196608 = 3392 for the fourth.
  EXPECT_EQ(records[3].plain, 3392u);
}

TEST(SnappyFilters, ZerosCompressFar) {
  const std::string zeros(65536, '\0');
  const std::string stored = Compress(zeros);
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_EQ(records.size(), 1u);
  // The limit is a sixteenth of the input, loose enough not to depend on the exact size Snappy
  // reaches.
  EXPECT_LT(records[0].filtered, 4096u);
  std::string restored;
  ASSERT_EQ(Restore(stored, restored).code, 0u);
  EXPECT_TRUE(restored == zeros);
}

TEST(SnappyFilters, OneByteIsAValidBlockOfLengthOne) {
  SnappyOutputFilter filter;
  EXPECT_EQ(filter.GetBlockSize(), 65536u);
  const uint8_t byte = 'q';
  const uint8_t* out = nullptr;
  uint64_t length = 0;
  ASSERT_EQ(filter.Filter(&byte, 1, out, length).code, 0u);
  ASSERT_NE(out, nullptr);
  // With no stream around the filter there is no record header, so the output must be a bare block
  // that the library accepts by itself.
  EXPECT_TRUE(snappy::IsValidCompressedBuffer(reinterpret_cast<const char*>(out), length));
  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(out), length, &plain));
  EXPECT_EQ(plain, "q");
}

TEST(SnappyFilters, EmptyInputsGiveNoOutput) {
  SnappyOutputFilter out;
  SnappyInputFilter in;
  // Both outputs start with values that are neither null nor zero, so the checks prove that the
  // filter resets them even when there is nothing to process.
  const uint8_t* output = reinterpret_cast<const uint8_t*>(&out);
  uint64_t length = 9;
  ASSERT_EQ(out.Filter(nullptr, 0, output, length).code, 0u);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(length, 0u);
  length = 9;
  output = reinterpret_cast<const uint8_t*>(&out);
  ASSERT_EQ(in.Filter(nullptr, 0, 0, output, length).code, 0u);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(SnappyFilters, DamagedRecordsAreRefused) {
  std::string block;
  // The temporary string lives until the end of the full statement, long enough for Snappy to read
  // through its data pointer.
  snappy::Compress(SampleBytes(99).data(), 99, &block);
  std::string bigBlock;
  snappy::Compress(SampleBytes(5000).data(), 5000, &bigBlock);
  const std::string cutBlock = bigBlock.substr(0, bigBlock.size() - 1);
  struct Row {
    const char* what;
    std::string stored;
    uint32_t code;
  };
  // MakeRecord takes the plain size, the stored size and the block bytes. Code 16 is expected
  // where the plain size does not agree with the block, as with 99 against 100 or no block at all,
  // and 23 where Snappy cannot decode the bytes. The last row shows that a good record in front
  // does not hide the error behind it.
  const std::vector<Row> rows = {
      {"block says 99, record 100", MakeRecord(100, static_cast<uint32_t>(block.size()), block), 16},
      {"not a block", MakeRecord(16, 16, std::string(16, '\xFF')), 23},
      {"length unreadable", MakeRecord(5, 1, "\x80"), 23},
      {"block body cut", MakeRecord(5000, static_cast<uint32_t>(cutBlock.size()), cutBlock), 23},
      {"no block for five bytes", MakeRecord(5, 0, ""), 16},
      {"a good record, then a bad one",
       MakeRecord(99, static_cast<uint32_t>(block.size()), block) + MakeRecord(16, 16, std::string(16, '\xFF')), 23},
  };
  for (const Row& row : rows) {
    std::string restored;
    const Result r = Restore(row.stored, restored);
    EXPECT_EQ(r.code, row.code) << row.what;
    EXPECT_STREQ(r.message, "") << row.what;
  }
}

TEST(SnappyFilters, EveryCutOfAStreamIsAnEndOrA12) {
  const std::string stored = Compress(SampleBytes(70000));
  std::vector<ChunkRecord> records;
  ASSERT_TRUE(ParseRecords(stored, records));
  ASSERT_EQ(records.size(), 2u);
  // The first record ends after its 8 header bytes and its block; a stream cut here still holds
  // one whole record.
  const size_t boundary = 8 + records[0].filtered;
  // Cuts move byte by byte within 64 bytes of either end, where headers and the final bytes lie,
  // and in steps of 97 in between, which keeps the number of restores down.
  for (size_t cut = 0; cut < stored.size(); cut += (cut < 64 || stored.size() - cut < 64) ? 1 : 97) {
    std::string restored;
    const Result r = Restore(stored.substr(0, cut), restored);
    if (cut == 0 || cut == boundary) {
      EXPECT_EQ(r.code, 0u) << cut;
      EXPECT_EQ(restored.size(), cut == 0 ? 0u : 65536u);
    } else {
      EXPECT_EQ(r.code, 12u) << cut;
    }
  }
}

TEST(SnappyFilters, StackedOverAnotherFilteredStream) {
  // The hub's chain shape: compression over a second filtered stream over a pool.
  const std::string plain = SampleBytes(200000, 9);
  Util::DynMemPool pool;
  {
    IO::MemOutputStream sink(pool);
    IO::FilteredOutputStream inner(std::make_unique<TestSupport::FlipOutputFilter>(16), &sink);
    IO::FilteredOutputStream outer(std::make_unique<SnappyOutputFilter>(), &inner);
    uint64_t written = 0;
    ASSERT_EQ(outer.Write(plain.data(), plain.size(), written).code, 0u);
    // The outer stream is flushed first because its last chunk is written into the inner one,
    // whose own flush then passes it on to the pool. The other way round, that tail could stay
    // behind in the inner stream.
    ASSERT_EQ(outer.Flush().code, 0u);
    ASSERT_EQ(inner.Flush().code, 0u);
  }
  IO::MemInputStream bottom(pool.GetData(), pool.GetSize());
  // Reading mirrors writing: the filter nearest the pool is undone first, and decompression comes
  // last.
  IO::FilteredInputStream inner(std::make_unique<TestSupport::FlipInputFilter>(), &bottom);
  IO::FilteredInputStream outer(std::make_unique<SnappyInputFilter>(), &inner);
  Util::DynMemPool restored;
  IO::MemOutputStream out(restored);
  ASSERT_EQ(IO::Copy(outer, out).code, 0u);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(restored.GetData()), restored.GetSize()) == plain);
}

using SnappyFiltersFaults = TestSupport::ProcessHeapFaults;

TEST_F(SnappyFiltersFaults, PoolsThatCannotGrowFailTheFilters) {
  const std::string plain = SampleBytes(1000);
  std::string block;
  snappy::Compress(plain.data(), plain.size(), &block);
  SnappyOutputFilter out;
  SnappyInputFilter in;
  // The input and the compressed block are ready before allocations begin to fail, so the failure
  // falls on the filters themselves.
  FailAll();
  const uint8_t* output = nullptr;
  uint64_t length = 0;
  Result r = out.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  r = in.Filter(reinterpret_cast<const uint8_t*>(block.data()), block.size(), plain.size(), output, length);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  // Once grown, the pools serve chunks of the same size without allocating.
  Heal();
  ASSERT_EQ(out.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length).code, 0u);
  ASSERT_EQ(in.Filter(reinterpret_cast<const uint8_t*>(block.data()), block.size(), plain.size(), output, length).code, 0u);
  FailAll();
  EXPECT_EQ(out.Filter(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), output, length).code, 0u);
  EXPECT_EQ(in.Filter(reinterpret_cast<const uint8_t*>(block.data()), block.size(), plain.size(), output, length).code, 0u);
  // The last call to write output was the input filter's, so this compares the restored text, not
  // the compressed block.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(output), length), plain);
}

}  // namespace
}  // namespace CX::Archive
