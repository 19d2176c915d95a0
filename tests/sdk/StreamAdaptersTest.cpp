// The adapters between the kit's streams and the foundation's.
#include <gtest/gtest.h>

#include <string>

#include "cx/DynMemPool.h"
#include "cx/MemInputStream.h"
#include "cx/MemOutputStream.h"
#include "cx/SAXParser.h"
#include "sdk/CX2ZInputStream.h"
#include "sdk/CX2ZOutputStream.h"
#include "sdk/FileInputStream.h"
#include "sdk/FileOutputStream.h"
#include "sdk/Z2CXInputStream.h"
#include "sdk/Z2CXOutputStream.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/SAXRecorder.h"
#include "tests/support/TempFolder.h"

namespace Z::IO {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// Kit streams that answer one chosen status to everything.
class FailingKitOutput final : public IOutputStream {
 public:
  explicit FailingKitOutput(uint32_t status) : status_(status) {}
  // Open, so the adapter's failures come from the status and not from a closed stream.
  bool IsOpen() override { return true; }
  uint32_t Write(const void*, uint64_t, uint64_t& written) override {
    written = 0;
    return status_;
  }
  uint32_t GetSize(uint64_t&) override { return status_; }
  uint32_t Flush() override { return status_; }
  Platform::HANDLE GetHandle() override { return nullptr; }

 private:
  uint32_t status_;
};

// The reading counterpart: it claims to be open and not at its end, yet delivers no bytes and
// gives the chosen status, so a test can tell a failed read from a finished one.
class FailingKitInput final : public IInputStream {
 public:
  explicit FailingKitInput(uint32_t status) : status_(status) {}
  bool IsOpen() override { return true; }
  uint32_t Read(void*, uint64_t, uint64_t& read) override {
    read = 0;
    return status_;
  }
  bool IsEOF() override { return false; }
  uint32_t GetSize(uint64_t&) override { return status_; }
  uint32_t GetPosition(uint64_t&) override { return status_; }
  uint32_t Seek(uint64_t) override { return status_; }
  Platform::HANDLE GetHandle() override { return nullptr; }

 private:
  uint32_t status_;
};

TEST(Z2CXAdapters, PassTheKitFileStreamsThroughAndReadTheEndAs12) {
  // Declared before the streams, so it is destroyed after them, once they no longer use the file.
  TempFolder folder;
  FileOutputStream file;
  ASSERT_EQ(file.Open(Wide(folder / "f.bin").c_str()), 0u);
  Z2CXOutputStream out(&file);
  EXPECT_TRUE(out.IsOpen());
  EXPECT_STREQ(out.GetName(), "");
  uint64_t count = 0;
  EXPECT_EQ(out.Write("12345", 5, count).code, 0u);
  EXPECT_EQ(count, 5u);
  uint64_t size = 0;
  EXPECT_EQ(out.GetSize(size).code, 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(out.Flush().code, 0u);

  FileInputStream input;
  ASSERT_EQ(input.Open(Wide(folder / "f.bin").c_str()), 0u);
  Z2CXInputStream in(&input);
  EXPECT_TRUE(in.IsOpen());
  EXPECT_STREQ(in.GetName(), "");
  char buffer[8] = {};
  // Asking for 8 bytes of a 5-byte file is a success with a count of 5. Only the next read, which
  // finds nothing, gives 12 and sets the count to 0.
  ASSERT_EQ(in.Read(buffer, 8, count).code, 0u);
  EXPECT_EQ(std::string(buffer, count), "12345");
  EXPECT_TRUE(in.IsEOF());
  const CX::Result end = in.Read(buffer, 8, count);
  EXPECT_EQ(end.code, 12u);
  EXPECT_STREQ(end.message, "");
  EXPECT_EQ(count, 0u);
  // The failed read at the end does not spoil the stream: it can still be moved back to offset 1.
  EXPECT_EQ(in.Seek(1).code, 0u);
  uint64_t position = 0;
  EXPECT_EQ(in.GetPosition(position).code, 0u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(in.GetSize(size).code, 0u);
  EXPECT_EQ(size, 5u);
}

TEST(Z2CXAdapters, MapEveryKitFailureWithAnEmptyMessage) {
  // The kit's own status does not reach the caller. Whichever of the four it is, a write gives 11,
  // a read 12 and the other calls 23. The first three differ from all of these results, so a
  // status passed straight through would fail here.
  for (uint32_t status : {4u, 13u, 17u, 23u}) {
    SCOPED_TRACE(status);
    FailingKitOutput kitOut(status);
    Z2CXOutputStream out(&kitOut);
    uint64_t value = 0;
    const CX::Result write = out.Write("x", 1, value);
    EXPECT_EQ(write.code, 11u);
    EXPECT_STREQ(write.message, "");
    EXPECT_EQ(out.GetSize(value).code, 23u);
    EXPECT_EQ(out.Flush().code, 23u);

    FailingKitInput kitIn(status);
    Z2CXInputStream in(&kitIn);
    char c = 0;
    EXPECT_EQ(in.Read(&c, 1, value).code, 12u);
    EXPECT_EQ(in.Seek(0).code, 23u);
    EXPECT_EQ(in.GetPosition(value).code, 23u);
    EXPECT_EQ(in.GetSize(value).code, 23u);
  }
  ZTest::LogCapture log;
  // A real file stream that was never opened ends in the same code 11 as the failing kit stream
  // above.
  FileOutputStream closed;
  Z2CXOutputStream out(&closed);
  uint64_t value = 0;
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.Write("x", 1, value).code, 11u);
}

TEST(Z2CXAdapters, TheJsonParserReadsAKitFileThroughTheInputAdapter) {
  // The end of the file reaches the parser as a failed read, which ends its input all the same.
  TempFolder folder;
  // Each repeated element is 8 characters, so the document has 1 + 24000 + 2 = 24003 bytes.
  std::string json = "[";
  for (int i = 0; i < 3000; ++i) json += "\"value\",";
  folder.Write("doc.json", json + "1]");
  FileInputStream file;
  ASSERT_EQ(file.Open(Wide(folder / "doc.json").c_str()), 0u);
  Z2CXInputStream adapter(&file);
  CX::Data::JSON::SAXParser parser("", 16);
  TestSupport::SAXRecorder recorder;
  parser.AddObserver(&recorder);
  EXPECT_EQ(parser.Parse(&adapter).code, 0u);
  // The count grows with the 3000 strings, so a parse that stopped early, with part of the file
  // unread, would fall short of it. The other five words are for the rest of the document.
  EXPECT_EQ(recorder.words.size(), 3000u + 5u);
}

TEST(CX2ZAdapters, AnOutputOverAPoolWritesIntoItAndCannotFlush) {
  CX::Util::DynMemPool pool;
  CX::IO::MemOutputStream memory(pool);
  CX2ZOutputStream out(&memory);
  EXPECT_STREQ(out.GetInterfaceId(), "Z.IO.IOutputStream");
  EXPECT_TRUE(out.IsOpen());
  uint64_t written = 0;
  EXPECT_EQ(out.Write("abcd", 4, written), 0u);
  EXPECT_EQ(written, 4u);
  // The pool shows the bytes straight after Write, so nothing waits for a flush, and the 23 that
  // Flush returns below does not mean lost data.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pool.GetData()), pool.GetSize()), "abcd");
  uint64_t size = 0;
  EXPECT_EQ(out.GetSize(size), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out.Flush(), 23u);
  EXPECT_EQ(out.GetHandle(), nullptr);
  // A fixed buffer takes what fits, a short write; once full, a write fails.
  char fixed[2];
  CX::IO::MemOutputStream small(fixed, sizeof fixed);
  CX2ZOutputStream full(&small);
  // Status 0 does not mean that everything was written: 3 bytes go into a buffer of 2, and only
  // the count of 2 tells. A caller has to compare it with what it asked for. The next write finds
  // no room at all and gives 11.
  EXPECT_EQ(full.Write("abc", 3, written), 0u);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(full.Write("c", 1, written), 11u);
}

TEST(CX2ZAdapters, AnInputOverFiveBytesReadsThemThenFailsAt12) {
  CX::IO::MemInputStream memory("hello", 5);
  CX2ZInputStream in(&memory);
  EXPECT_STREQ(in.GetInterfaceId(), "Z.IO.IInputStream");
  EXPECT_TRUE(in.IsOpen());
  EXPECT_FALSE(in.IsEOF());
  char buffer[8] = {};
  uint64_t read = 0;
  EXPECT_EQ(in.Read(buffer, 5, read), 0u);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer, read), "hello");
  // The first read took exactly the 5 bytes there are and succeeded. This one has nothing left, so
  // it fails with 12 and resets the count from 5 to 0.
  EXPECT_EQ(in.Read(buffer, 5, read), 12u);
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(in.IsEOF());
  uint64_t value = 0;
  EXPECT_EQ(in.GetSize(value), 0u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(in.GetPosition(value), 0u);
  EXPECT_EQ(value, 5u);
  // Reading left the position at 5, the size of the data, but Seek does not accept that offset: 1
  // is inside the data, 5 is one past its last byte at 4.
  EXPECT_EQ(in.Seek(1), 0u);
  EXPECT_EQ(in.Seek(5), 23u);  // only offsets inside the data are positions
  EXPECT_EQ(in.GetHandle(), nullptr);
}

// A default-constructed adapter has no stream to ask, so 18 marks the missing stream, apart from
// the 11, 12 and 23 of a stream that fails.
TEST(CX2ZAdapters, WithoutAFoundationStreamEveryStatusIs18) {
  CX2ZOutputStream out;
  uint64_t value = 0;
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(out.Write("x", 1, value), 18u);
  EXPECT_EQ(out.GetSize(value), 18u);
  EXPECT_EQ(out.Flush(), 18u);
  EXPECT_EQ(out.GetHandle(), nullptr);
  CX2ZInputStream in;
  char c = 0;
  EXPECT_FALSE(in.IsOpen());
  // Reporting the end here lets a loop that reads until IsEOF finish, although each read fails.
  EXPECT_TRUE(in.IsEOF());
  EXPECT_EQ(in.Read(&c, 1, value), 18u);
  EXPECT_EQ(in.GetSize(value), 18u);
  EXPECT_EQ(in.GetPosition(value), 18u);
  EXPECT_EQ(in.Seek(0), 18u);
  // No object stands behind an adapter: its counts change nothing.
  EXPECT_EQ(in.AddRef(), 0u);
  // Release returns 0 without ending the adapter, which is a local here and lives until its scope
  // closes.
  EXPECT_EQ(in.Release(), 0u);
}

}  // namespace
}  // namespace Z::IO
