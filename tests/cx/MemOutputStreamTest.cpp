/*
 * Writes into memory through one stream type with three kinds of target: a fixed buffer, a string
 * and a pool. They differ when space runs out and in what the size means. A fixed buffer takes
 * what fits and reports its capacity, a string is appended to and reports its whole length, and a
 * pool is written at the stream's own position, which is also the size reported. A pool write that
 * fails stores nothing and leaves that position where it was.
 */
#include "cx/MemOutputStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cx/DynMemPool.h"
#include "tests/support/ProcessHeapFaults.h"

namespace CX::IO {
namespace {

TEST(MemOutputStream, FixedBufferCutsWritesToWhatFits) {
  // The last 2 bytes lie beyond the capacity of 10 given to the stream; their dots must survive.
  char buffer[12];
  std::memset(buffer, '.', sizeof buffer);
  MemOutputStream stream(buffer, 10);
  struct Step {
    const char* bytes;
    uint64_t length;
    uint32_t code;
    uint64_t written;
  };
  // After 8 bytes there is room for 2. The empty write answers 11 in spite of that room, "ijklm"
  // is cut to "ij" and still succeeds, and "n" then finds the buffer full.
  for (const Step& step : {Step{"abcdefgh", 8, 0, 8}, Step{"", 0, 11, 0}, Step{"ijklm", 5, 0, 2},
                           Step{"n", 1, 11, 0}}) {
    uint64_t written = 99;
    const Result r = stream.Write(step.bytes, step.length, written);
    EXPECT_EQ(r.code, step.code) << step.bytes;
    EXPECT_EQ(written, step.written) << step.bytes;
    if (r.code == 11) {
      EXPECT_STREQ(r.message, "Max capacity reached");
    }
    uint64_t size = 0;
    ASSERT_EQ(stream.GetSize(size).code, 0u);
    // Stays at 10 from the first step on: this is the capacity, not the number of bytes stored.
    EXPECT_EQ(size, 10u);
  }
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefghij..");
}

TEST(MemOutputStream, StringGrowsByEveryWrite) {
  CX::String text = "prefix:";
  MemOutputStream stream(text);
  uint64_t written = 0;
  ASSERT_EQ(stream.Write("{\"a\":1}", 7, written).code, 0u);
  EXPECT_EQ(written, 7u);
  // An empty write succeeds here, whereas a fixed buffer answers 11.
  ASSERT_EQ(stream.Write("", 0, written).code, 0u);
  EXPECT_EQ(written, 0u);
  const std::string big(100000, 'x');
  ASSERT_EQ(stream.Write(big.data(), big.size(), written).code, 0u);
  // The prefix and the JSON text have 7 characters each, so 14 covers both and shows that the
  // existing content was kept.
  EXPECT_EQ(text.substr(0, 14), "prefix:{\"a\":1}");
  uint64_t size = 0;
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  EXPECT_EQ(size, 7u + 7u + big.size());  // the string's length, not the bytes written
}

TEST(MemOutputStream, PoolGrowsToExactlyWhatWasWritten) {
  Util::DynMemPool pool;
  MemOutputStream stream(pool);
  uint64_t written = 0;
  ASSERT_EQ(stream.Write("abc", 3, written).code, 0u);
  ASSERT_EQ(stream.Write("defg", 4, written).code, 0u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(pool.GetSize(), 7u);
  uint64_t size = 0;
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::memcmp(pool.GetData(), "abcdefg", 7), 0);
  // A null pointer is accepted as long as the length is 0.
  ASSERT_EQ(stream.Write(nullptr, 0, written).code, 0u);
}

TEST(MemOutputStream, PoolDataBeyondThePositionIsOverwrittenNotAppendedTo) {
  Util::DynMemPool pool;
  ASSERT_EQ(pool.Append("0123456789", 10).code, 0u);
  MemOutputStream stream(pool);
  uint64_t written = 0;
  // The position starts at 0 even though the pool already holds 10 bytes, so "ab" replaces "01"
  // and the pool does not grow.
  ASSERT_EQ(stream.Write("ab", 2, written).code, 0u);
  EXPECT_EQ(pool.GetSize(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool.GetData()), 10), "ab23456789");
  uint64_t size = 0;
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  // The stream reports its position, 2, while the pool keeps its size of 10.
  EXPECT_EQ(size, 2u);
}

TEST(MemOutputStream, PoolFailureIsPassedOnAndNothingMoves) {
  // The maximum is 5: 4 + 2 would be 6, so "ef" is refused whole instead of being cut, and 4 + 1
  // still fits exactly.
  Util::DynMemPool pool(5);
  MemOutputStream stream(pool);
  uint64_t written = 99;
  ASSERT_EQ(stream.Write("abcd", 4, written).code, 0u);
  const Result r = stream.Write("ef", 2, written);
  EXPECT_EQ(r.code, 7u);
  EXPECT_STREQ(r.message, "Dynamic mem pool max size will be exceeded");
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(stream.Write("e", 1, written).code, 0u);  // the position did not move
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize()), "abcde");
}

TEST(MemOutputStream, HasNoNameAndNothingToFlush) {
  char buffer[4];
  Util::DynMemPool pool;
  CX::String text;
  MemOutputStream fixed(buffer, sizeof buffer), string(text), pooled(pool);
  // The casts give the list a single element type, so that the three targets are checked through
  // the common interface.
  for (IOutputStream* stream : {static_cast<IOutputStream*>(&fixed), static_cast<IOutputStream*>(&string),
                                static_cast<IOutputStream*>(&pooled)}) {
    EXPECT_TRUE(stream->IsOpen());
    EXPECT_STREQ(stream->GetName(), "");
    const Result r = stream->Flush();
    // Flushing answers 19 with an empty message, so callers that flush any output stream must
    // expect a code other than 0.
    EXPECT_EQ(r.code, 19u);
    EXPECT_STREQ(r.message, "");
  }
}

using MemOutputStreamFaults = TestSupport::ProcessHeapFaults;

TEST_F(MemOutputStreamFaults, PoolThatCannotGrowFailsTheWrite) {
  Util::DynMemPool pool;
  MemOutputStream stream(pool);
  // Set after the pool and the stream exist, so that the growth during the write is what fails.
  FailAll();
  uint64_t written = 99;
  const Result r = stream.Write("abc", 3, written);
  EXPECT_EQ(r.code, 22u);
  EXPECT_STREQ(r.message, "Failed to allocate memory");
  EXPECT_EQ(written, 0u);
  uint64_t size = 99;
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace CX::IO
