/*
 * Reads from memory through one stream type that accepts a raw buffer, a string or a pool. The
 * tests follow a read position that starts at 0, moves with successful reads and seeks, and ends
 * at the size. Reaching the end is reported as code 4 by the next read, not by the one that takes
 * the last bytes.
 */
#include "cx/MemInputStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cx/DynMemPool.h"

namespace CX::IO {
namespace {

void ExpectEnd(const Result& r) {
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "End of stream reached");
}

TEST(MemInputStream, ReadsWhatIsLeftThenReportsTheEnd) {
  const char data[] = "hello";
  // The size leaves out the array's terminating zero, so the end comes after the "o".
  MemInputStream stream(data, 5);
  char buffer[16] = {};
  // Starts at a value no read here can produce, which proves that a failed read sets the count to
  // 0.
  uint64_t read = 99;
  ExpectEnd(stream.Read(buffer, 0, read));  // a read of 0 bytes is an end, even at position 0
  EXPECT_EQ(read, 0u);
  ASSERT_EQ(stream.Read(buffer, 2, read).code, 0u);
  EXPECT_EQ(read, 2u);
  EXPECT_FALSE(stream.IsEOF());
  // Asks for 10 with 3 left: a short read is a success, and the count tells how much of the buffer
  // is valid.
  ASSERT_EQ(stream.Read(buffer + 2, 10, read).code, 0u);
  EXPECT_EQ(read, 3u);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(stream.IsEOF());
  read = 99;
  ExpectEnd(stream.Read(buffer, 10, read));
  EXPECT_EQ(read, 0u);
  uint64_t position = 0, size = 0;
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(size, 5u);
}

TEST(MemInputStream, SeeksOnlyInsideTheData) {
  const char data[] = "hello";
  MemInputStream stream(data, 5);
  uint64_t position = 0;
  // The size itself is already outside, so 4 is the last valid offset for 5 bytes. The largest
  // 64-bit value would show up a check that overflows. A refused seek leaves the position alone.
  for (uint64_t offset : {uint64_t{5}, uint64_t{6}, ~uint64_t{0}}) {
    const Result r = stream.Seek(offset);
    EXPECT_EQ(r.code, 10u) << offset;
    EXPECT_STREQ(r.message, "Invalid offset");
  }
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  EXPECT_EQ(position, 0u);
  ASSERT_EQ(stream.Seek(4).code, 0u);
  EXPECT_FALSE(stream.IsEOF());
  char c = 0;
  uint64_t read = 0;
  ASSERT_EQ(stream.Read(&c, 1, read).code, 0u);
  EXPECT_EQ(c, 'o');
  ASSERT_EQ(stream.Seek(0).code, 0u);  // back to the start after the end
  ASSERT_EQ(stream.Read(&c, 1, read).code, 0u);
  EXPECT_EQ(c, 'h');

  // Without data not even offset 0 is valid, as it is not below the size of 0, and the null
  // pointer is never read.
  MemInputStream empty(nullptr, 0);
  EXPECT_TRUE(empty.IsEOF());
  EXPECT_EQ(empty.Seek(0).code, 10u);
  ExpectEnd(empty.Read(&c, 1, read));
}

TEST(MemInputStream, StringAndPoolSources) {
  CX::String text = "abc";
  // The stream follows the string object instead of taking a snapshot, so the string has to
  // outlive it.
  MemInputStream fromString(text);
  text += "de";  // the string's current length is the size
  uint64_t size = 0;
  ASSERT_EQ(fromString.GetSize(size).code, 0u);
  EXPECT_EQ(size, 5u);
  char buffer[8] = {};
  uint64_t read = 0;
  ASSERT_EQ(fromString.Read(buffer, 8, read).code, 0u);
  EXPECT_EQ(std::string(buffer, read), "abcde");

  Util::DynMemPool pool;
  ASSERT_EQ(pool.Append("0123456789", 10).code, 0u);
  MemInputStream fromPool(pool, 4);  // the size given, not the pool's
  // Asks for 8 and gets 4, although the pool holds 10 bytes.
  ASSERT_EQ(fromPool.Read(buffer, 8, read).code, 0u);
  EXPECT_EQ(std::string(buffer, read), "0123");
  EXPECT_TRUE(fromPool.IsEOF());
  EXPECT_TRUE(fromPool.IsOpen());
  EXPECT_STREQ(fromPool.GetName(), "");
}

}  // namespace
}  // namespace CX::IO
