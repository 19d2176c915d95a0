/*
 * Reads real files in a temporary folder through FileInputStream and checks codes, messages and
 * the position after each step. Code 4 stands for the end of the file, 18 for a stream without a
 * file, 13 for a failed read, 23 for a failed seek and 7 for a length too large for one call. The
 * last test puts a snappy filter on top of file streams and copies the data back, once from a
 * whole file and once from a shortened one.
 */
#include "cx/FileInputStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cx/Copy.h"
#include "cx/FileOutputStream.h"
#include "cx/FilteredInputStream.h"
#include "cx/FilteredOutputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SnappyInputFilter.h"
#include "cx/SnappyOutputFilter.h"
#include "tests/support/StreamFakes.h"
#include "tests/support/TempFolder.h"

namespace CX::IO {
namespace {

using TestSupport::TempFolder;

// The folder member is built before the constructor body writes into it. The ten digits make each
// byte equal to its own offset, so a read shows where it started.
struct FileInputStreamTest : ::testing::Test {
  FileInputStreamTest() { folder.Write("data.bin", "0123456789"); }
  std::string Path() const { return folder / "data.bin"; }
  TempFolder folder;
};

TEST_F(FileInputStreamTest, ReadsToTheEndThenSays4) {
  FileInputStream stream(Path().c_str());
  ASSERT_TRUE(stream.IsOpen());
  EXPECT_EQ(std::string(stream.GetName()), Path());
  char buffer[16] = {};
  // A value the reads here cannot produce, so an output left unset would be noticed.
  uint64_t read = 99;
  Result r = stream.Read(buffer, 0, read);  // nothing asked, nothing given: also 4
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "");
  ASSERT_EQ(stream.Read(buffer, 4, read).code, 0u);
  EXPECT_EQ(std::string(buffer, read), "0123");
  uint64_t position = 0, size = 0;
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(size, 10u);
  EXPECT_FALSE(stream.IsEOF());
  // Asks for 16 with 6 left: a short read is still a success. The end is reported by the next
  // read, though IsEOF knows it already.
  ASSERT_EQ(stream.Read(buffer, 16, read).code, 0u);
  EXPECT_EQ(std::string(buffer, read), "456789");
  EXPECT_TRUE(stream.IsEOF());
  read = 99;
  r = stream.Read(buffer, 10, read);
  EXPECT_EQ(r.code, 4u);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(read, 0u);
}

TEST_F(FileInputStreamTest, SeeksFromTheStartAlsoPastTheEnd) {
  FileInputStream stream(Path().c_str());
  char c = 0;
  uint64_t read = 0;
  ASSERT_EQ(stream.Seek(7).code, 0u);
  ASSERT_EQ(stream.Read(&c, 1, read).code, 0u);
  EXPECT_EQ(c, '7');
  // Offset 10 equals the size, which is the first offset that counts as the end.
  ASSERT_EQ(stream.Seek(10).code, 0u);
  EXPECT_TRUE(stream.IsEOF());
  ASSERT_EQ(stream.Seek(1000).code, 0u);
  EXPECT_TRUE(stream.IsEOF());
  EXPECT_EQ(stream.Read(&c, 1, read).code, 4u);
  uint64_t position = 0;
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  // The position is kept as asked and not pulled back to the size, so the seek to 0 below has real
  // distance to cover.
  EXPECT_EQ(position, 1000u);
  ASSERT_EQ(stream.Seek(0).code, 0u);
  ASSERT_EQ(stream.Read(&c, 1, read).code, 0u);
  EXPECT_EQ(c, '0');
  // An offset the system cannot take (negative as a signed one) is a failed call.
  const Result r = stream.Seek(uint64_t{1} << 63);
  EXPECT_EQ(r.code, 23u);
  EXPECT_STREQ(r.message, "SetFilePointerEx failed with error 131");
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  // The refused seek moved nothing: 1 is where the one-byte read after Seek(0) had left it.
  EXPECT_EQ(position, 1u);
}

// A path that does not exist and a null path end in the same state, with an empty name instead of
// a null one. IsEOF is true there, so a loop that runs until the end also stops on a stream that
// never opened.
TEST_F(FileInputStreamTest, MissingFileIsNotOpen) {
  FileInputStream missing((folder / "missing.bin").c_str());
  FileInputStream null(nullptr);
  for (FileInputStream* stream : {&missing, &null}) {
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_TRUE(stream->IsEOF());
    EXPECT_STREQ(stream->GetName(), "");
    char buffer[4];
    uint64_t value = 0;
    // The four calls run in the order written, before the loop looks at the first result.
    for (const Result& r : {stream->Read(buffer, 4, value), stream->Seek(0), stream->GetPosition(value),
                            stream->GetSize(value)}) {
      EXPECT_EQ(r.code, 18u);
      EXPECT_STREQ(r.message, "File not opened");
    }
  }
}

TEST_F(FileInputStreamTest, RefusesMoreThanOneCallCanMove) {
  FileInputStream stream(Path().c_str());
  char c = 0;
  uint64_t read = 99;
  // The length is 2^32, one more than 32 bits can hold; cut to 32 bits it would become 0 and pass
  // for an empty read. The buffer has one byte, so the refusal must come before any data moves.
  const Result r = stream.Read(&c, uint64_t{0x100000000}, read);
  EXPECT_EQ(r.code, 7u);
  EXPECT_STREQ(r.message, "");
  uint64_t position = 99;
  ASSERT_EQ(stream.GetPosition(position).code, 0u);
  EXPECT_EQ(position, 0u);
}

TEST_F(FileInputStreamTest, FailedReadIs13WithTheSystemError) {
  // The first page of the address space is never mapped: reading it fails in the kernel.
  FileInputStream stream("/proc/self/mem");
  // The file exists on Linux only, so other systems skip the test.
  if (!stream.IsOpen()) GTEST_SKIP() << "no /proc/self/mem";
  char buffer[4];
  uint64_t read = 99;
  const Result r = stream.Read(buffer, sizeof buffer, read);
  EXPECT_EQ(r.code, 13u);
  // Checks just the start of the message and leaves the error number open.
  EXPECT_EQ(std::string(r.message).rfind("ReadFile failed with error ", 0), 0u) << r.message;
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(stream.IsOpen());
}

// The reader must share the file for writing, or the appender could not open it.
TEST_F(FileInputStreamTest, OthersMayWriteWhileItReads) {
  FileInputStream reader(Path().c_str());
  ASSERT_TRUE(reader.IsOpen());
  const std::u16string wide = TestSupport::Wide(Path());
  FileOutputStream appender(wide.c_str(), true);
  ASSERT_TRUE(appender.IsOpen());
  uint64_t written = 0;
  ASSERT_EQ(appender.Write("AB", 2, written).code, 0u);
  // Offset 10 was the end before the append and is now the first of the two new bytes.
  ASSERT_EQ(reader.Seek(10).code, 0u);
  EXPECT_FALSE(reader.IsEOF());  // the size is asked anew each time
  char buffer[4] = {};
  uint64_t read = 0;
  ASSERT_EQ(reader.Read(buffer, 4, read).code, 0u);
  EXPECT_EQ(std::string(buffer, read), "AB");
}

TEST_F(FileInputStreamTest, FilteredStreamsThroughAFile) {
  // The file's end is the clean end of the records; a file cut inside a record is a 12.
  const std::string plain = TestSupport::SampleBytes(200000);
  const std::string path = folder / "image.bin";
  {
    // The file is declared before the filter stream, so it is destroyed after it and can still
    // take whatever the filter stream sends.
    FileOutputStream file(path.c_str());
    FilteredOutputStream out(std::make_unique<Archive::SnappyOutputFilter>(), &file);
    uint64_t written = 0;
    ASSERT_EQ(out.Write(plain.data(), plain.size(), written).code, 0u);
    ASSERT_EQ(out.Flush().code, 0u);
  }
  const auto size = std::filesystem::file_size(path);
  // The order matters: shortening changes the file for good, so the whole one has to be read
  // first.
  for (const bool cut : {false, true}) {
    if (cut) std::filesystem::resize_file(path, size - 10);
    FileInputStream file(path.c_str());
    FilteredInputStream in(std::make_unique<Archive::SnappyInputFilter>(), &file);
    CX::String restored;
    MemOutputStream out(restored);
    const Result r = Copy(in, out);
    EXPECT_EQ(r.code, cut ? 12u : 0u);
    if (!cut) {
      // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 bytes.
      EXPECT_TRUE(std::string(restored.data(), restored.size()) == plain);
    }
  }
}

}  // namespace
}  // namespace CX::IO
