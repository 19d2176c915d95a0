/*
 * Writes real files through FileOutputStream and reads them back to check creation, appending,
 * naming, sharing and failures. A stream opens from a UTF-8 path, which starts an empty file, or
 * from a UTF-16 path with a flag that chooses between appending and starting empty. Streams that
 * could not open answer 18, an oversized length 7 and a failed system write 13. Content is
 * compared after the stream has gone out of scope, except where the sharing test reads beside a
 * live writer.
 */
#include "cx/FileOutputStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cx/FileInputStream.h"
#include "tests/support/TempFolder.h"

namespace CX::IO {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// Writes a text and checks that all of it went.
void WriteText(IOutputStream& stream, const std::string& text) {
  // A failed ASSERT leaves this helper but not the calling test, which goes on.
  uint64_t written = 0;
  ASSERT_EQ(stream.Write(text.data(), text.size(), written).code, 0u);
  EXPECT_EQ(written, text.size());
}

TEST(FileOutputStream, AppendWritesAfterTheOldContentCreateEmptiesIt) {
  TempFolder folder;
  struct Row {
    const char* what;
    bool existing;
    bool append;
    // Picks the constructor with a UTF-8 path, which has no append flag; the row's append value is
    // then not used.
    bool utf8;
    const char* expected;
  };
  for (const Row& row : {Row{"append to existing", true, true, false, "old|new"},
                         Row{"create over existing", true, false, false, "new"},
                         Row{"utf-8 create over existing", true, false, true, "new"},
                         Row{"append to missing", false, true, false, "new"},
                         Row{"create missing", false, false, false, "new"},
                         Row{"utf-8 create missing", false, false, true, "new"}}) {
    const std::string name = std::string(row.what) + ".log";
    // The bar marks the seam, so "old|new" shows that the new text follows the old and did not
    // overwrite part of it.
    if (row.existing) folder.Write(name, "old|");
    {
      const std::string path = folder / name;
      const std::u16string wide = Wide(path);
      // Both branches build the stream in place, so no copy or move is involved.
      FileOutputStream stream = row.utf8 ? FileOutputStream(path.c_str()) : FileOutputStream(wide.c_str(), row.append);
      ASSERT_TRUE(stream.IsOpen()) << row.what;
      WriteText(stream, "new");
      uint64_t size = 0;
      ASSERT_EQ(stream.GetSize(size).code, 0u);
      // The size is that of the whole file, not of what this stream wrote: 7 after appending three
      // bytes to four, 3 in the other rows.
      EXPECT_EQ(size, std::string(row.expected).size()) << row.what;
      EXPECT_EQ(stream.Flush().code, 0u);
    }
    EXPECT_EQ(folder.Read(name), row.expected) << row.what;
  }
}

// The accented letters take two bytes in UTF-8, and the last sign takes four bytes there and two
// units in UTF-16. A conversion that handled UTF-16 units one by one would get that sign wrong.
TEST(FileOutputStream, NameIsThePathInUtf8) {
  TempFolder folder;
  const std::string path = folder / "r\xC3\xA9sum\xC3\xA9-\xF0\x9F\x93\x84.log";
  const std::u16string wide = Wide(path);
  FileOutputStream fromWide(wide.c_str(), false);
  ASSERT_TRUE(fromWide.IsOpen());
  EXPECT_EQ(std::string(fromWide.GetName()), path);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(wide)));  // narrow paths need not be UTF-8
  // The temporary path is gone once this statement ends, so the name checked below must be held by
  // the stream itself.
  FileOutputStream fromUtf8((folder / "other.log").c_str());
  EXPECT_EQ(std::string(fromUtf8.GetName()), folder / "other.log");
}

TEST(FileOutputStream, WithoutAFileEveryCallSays18) {
  TempFolder folder;
  // The parent folder does not exist. Opening may create a file but not the folders above it, in
  // append mode too.
  const std::string path = folder / "missing-folder/x.log";
  const std::u16string wide = Wide(path);
  FileOutputStream fromWide(wide.c_str(), true);
  FileOutputStream fromUtf8(path.c_str());
  // The cast selects the UTF-8 constructor.
  FileOutputStream fromNull(static_cast<const char*>(nullptr));
  for (FileOutputStream* stream : {&fromWide, &fromUtf8, &fromNull}) {
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_STREQ(stream->GetName(), "");
    uint64_t value = 0;
    for (const Result& r : {stream->Write("x", 1, value), stream->GetSize(value), stream->Flush()}) {
      EXPECT_EQ(r.code, 18u);
      EXPECT_STREQ(r.message, "File not opened");
    }
  }
  // The failed attempts left nothing behind on disk.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileOutputStream, RefusesMoreThanOneCallCanMove) {
  TempFolder folder;
  FileOutputStream stream((folder / "big.log").c_str());
  uint64_t written = 99;
  const char byte = 'x';
  // The length is refused before anything is read from the buffer.
  const Result r = stream.Write(&byte, uint64_t{0x100000000}, written);
  EXPECT_EQ(r.code, 7u);
  EXPECT_STREQ(r.message, "");
  uint64_t size = 99;
  ASSERT_EQ(stream.GetSize(size).code, 0u);
  // Nothing reached the file: the length is 2^32, and there is no partial write of the part that
  // would fit.
  EXPECT_EQ(size, 0u);
}

TEST(FileOutputStream, FailedWriteIs13WithTheSystemError) {
  // On Linux this device opens normally and then fails writes for lack of space, which gives a
  // write error without filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileOutputStream stream("/dev/full");
  ASSERT_TRUE(stream.IsOpen());
  uint64_t written = 99;
  const Result r = stream.Write("abc", 3, written);
  EXPECT_EQ(r.code, 13u);
  EXPECT_STREQ(r.message, "WriteFile failed with error 112");
  // The count is set to 0 on failure and does not keep the caller's old value.
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(stream.IsOpen());  // still usable
  // The failed write is not carried over into a later flush.
  EXPECT_EQ(stream.Flush().code, 0u);
}

TEST(FileOutputStream, OthersMayReadButNotWrite) {
  TempFolder folder;
  const std::string path = folder / "shared.log";
  // Held by pointer so that the file can be closed in the middle of the test.
  auto writer = std::make_unique<FileOutputStream>(path.c_str());
  ASSERT_TRUE(writer->IsOpen());
  WriteText(*writer, "first");
  // This constructor would empty the file if it got through. The read of "first" below also shows
  // that the refused attempt left the content alone.
  EXPECT_FALSE(FileOutputStream(path.c_str()).IsOpen());
  const std::u16string wide = Wide(path);
  EXPECT_FALSE(FileOutputStream(wide.c_str(), true).IsOpen());
  {
    FileInputStream reader(path.c_str());
    ASSERT_TRUE(reader.IsOpen());
    char buffer[8] = {};
    uint64_t read = 0;
    // The text is visible without a flush, so a write does not wait in the stream.
    ASSERT_EQ(reader.Read(buffer, sizeof buffer, read).code, 0u);
    EXPECT_EQ(std::string(buffer, read), "first");
  }
  // Closing the writer ends its hold on the file, and the same append that was refused above now
  // succeeds.
  writer.reset();
  FileOutputStream again(wide.c_str(), true);
  EXPECT_TRUE(again.IsOpen());
}

}  // namespace
}  // namespace CX::IO
