/*
 * Tests reading files through the input stream, using real files in a temporary folder. Each call
 * reports a status, and the tests pair it with the captured log: 4 at the end of the file and 17
 * without an open file stay silent, while a failed open (13) and failed position or size calls
 * (23) leave a line. A stream must be opened before it can read, and its position then moves with
 * each read or seek. A second fixture, built only off Windows, mounts the same folder as an
 * emulated drive to check how UTF-8 paths are turned into system paths.
 */
#include "sdk/FileInputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "sdk/FileOutputStream.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"
#if !defined(_WIN32)
#  include "platform/emu/Volumes.h"
#endif

namespace Z::IO {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// The file holds ten digits, each equal to its own offset, so the text read also tells where the
// read began.
struct KitFileInputStream : ::testing::Test {
  KitFileInputStream() { folder.Write("data.bin", "0123456789"); }
  std::u16string Path() const { return Wide(folder / "data.bin"); }
  TempFolder folder;
  ZTest::LogCapture log;
};

TEST_F(KitFileInputStream, ReadsToTheEndThenSays4) {
  FileInputStream stream;
  ASSERT_EQ(stream.Open(Path().c_str()), 0u);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_NE(stream.GetHandle(), nullptr);
  char buffer[16] = {};
  uint64_t read = 0;
  ASSERT_EQ(stream.Read(buffer, 4, read), 0u);
  EXPECT_EQ(std::string(buffer, read), "0123");
  uint64_t position = 0, size = 0;
  ASSERT_EQ(stream.GetPosition(position), 0u);
  ASSERT_EQ(stream.GetSize(size), 0u);
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(size, 10u);
  EXPECT_FALSE(stream.IsEOF());
  // Asks for 16 bytes when only 6 remain. A short read counts as success, and the caller must go
  // by the returned count.
  ASSERT_EQ(stream.Read(buffer, 16, read), 0u);
  EXPECT_EQ(std::string(buffer, read), "456789");
  // The end is reported as soon as position 10 meets size 10; no failing read is needed first.
  EXPECT_TRUE(stream.IsEOF());
  // The stale 99 shows that a read at the end sets the count to 0 instead of leaving it.
  read = 99;
  EXPECT_EQ(stream.Read(buffer, 16, read), 4u);
  EXPECT_EQ(read, 0u);
  // Reaching the end is not final: seeking back to 8 makes the last two bytes readable again.
  ASSERT_EQ(stream.Seek(8), 0u);
  ASSERT_EQ(stream.Read(buffer, 16, read), 0u);
  EXPECT_EQ(std::string(buffer, read), "89");
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(KitFileInputStream, AnEmptyFileIsAtItsEndRightAway) {
  folder.Write("empty.bin", "");
  FileInputStream stream;
  ASSERT_EQ(stream.Open(Wide(folder / "empty.bin").c_str()), 0u);
  EXPECT_TRUE(stream.IsEOF());
}

TEST_F(KitFileInputStream, WithoutAFileEveryOperationIs17) {
  FileInputStream stream;
  EXPECT_FALSE(stream.IsOpen());
  // A stream without a file claims to be at its end, so a loop that runs until IsEOF stops at
  // once.
  EXPECT_TRUE(stream.IsEOF());
  EXPECT_EQ(stream.GetHandle(), nullptr);
  char c = 0;
  uint64_t value = 0;
  EXPECT_EQ(stream.Read(&c, 1, value), 17u);
  EXPECT_EQ(stream.GetSize(value), 17u);
  EXPECT_EQ(stream.GetPosition(value), 17u);
  EXPECT_EQ(stream.Seek(0), 17u);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(KitFileInputStream, AMissingFileIsLogged13) {
  const std::string path = folder / "missing.bin";
  FileInputStream stream;
  EXPECT_EQ(stream.Open(Wide(path).c_str()), 13u);
  EXPECT_FALSE(stream.IsOpen());
  // The file was opened by a UTF-16 path, but the message shows it as UTF-8.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to open file '" + path + "'"});
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{1});
  EXPECT_EQ(log.Tags(), std::vector<std::string>{"IOFIS"});
}

TEST_F(KitFileInputStream, FailingPositionCallsAreLogged23) {
  FileInputStream stream;
  ASSERT_EQ(stream.Open(Path().c_str()), 0u);
  EXPECT_EQ(stream.Seek(UINT64_MAX), 23u);  // a negative offset to the system
  // Closes the handle behind the stream's back. The stream still thinks it is open, so the calls
  // below reach the system and fail with error 6 instead of answering 17.
  ASSERT_TRUE(Platform::CloseHandle(stream.GetHandle()));
  char c = 0;
  uint64_t value = 0;
  EXPECT_EQ(stream.Read(&c, 1, value), 13u);
  EXPECT_EQ(stream.GetSize(value), 23u);
  EXPECT_EQ(stream.GetPosition(value), 23u);
  // A position that cannot be read counts as the end. IsEOF gives up after that first failure, so
  // it adds the last SetFilePointerEx line and no GetFileSizeEx line.
  EXPECT_TRUE(stream.IsEOF());
  // Four lines for five failed calls: Seek, GetSize, GetPosition and IsEOF each log one, while the
  // failed Read returns 13 without logging.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "SetFilePointerEx failed with error 131", "GetFileSizeEx failed with error 6",
                                "SetFilePointerEx failed with error 6", "SetFilePointerEx failed with error 6"}));
}

TEST_F(KitFileInputStream, OthersMayWriteAndDeleteTheOpenFile) {
  FileInputStream stream;
  ASSERT_EQ(stream.Open(Path().c_str()), 0u);
  FileOutputStream writer;
  EXPECT_EQ(writer.Open(Path().c_str()), 0u);
  // Both streams are still open here, so both must have been opened with sharing for deletion.
  EXPECT_TRUE(Platform::DeleteFileW(Path().c_str()));
}

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
// OpenUTF8 of both streams: a drive path gets the long-path prefix, a path that begins with a
// backslash is used as it is, a bare name fails, and a host path opens as given.
struct KitStreamOpenUTF8 : KitFileInputStream {
  // Maps drive K: onto the temporary folder, so K:\data.bin is the file the base fixture wrote.
  KitStreamOpenUTF8() {
    volume.deviceName = u"\\Device\\HarddiskVolume43";
    volume.driveLetter = u'K';
    volume.hostFolder = folder.Path().string();
    EXPECT_EQ(Platform::Emu::Volumes::Instance().Add(volume), 0u);
  }
  // The volume table is a shared instance, so an entry left behind would reach later tests. This
  // runs before the base class removes the folder, so the volume never points at a missing one.
  ~KitStreamOpenUTF8() override { Platform::Emu::Volumes::Instance().Remove(volume.deviceName); }
  Platform::Emu::VolumeConfig volume;
};

TEST_F(KitStreamOpenUTF8, ADrivePathOpensWithTheLongPathPrefix) {
  FileInputStream input;
  ASSERT_EQ(input.OpenUTF8("K:\\data.bin"), 0u);
  char buffer[4] = {};
  uint64_t read = 0;
  ASSERT_EQ(input.Read(buffer, 4, read), 0u);
  EXPECT_EQ(std::string(buffer, read), "0123");
  FileOutputStream output;
  ASSERT_EQ(output.OpenUTF8("K:\\out.bin"), 0u);
  EXPECT_TRUE(folder.Exists("out.bin"));
  // The text that was opened shows in the message of a failure.
  EXPECT_EQ(input.OpenUTF8("K:\\missing.bin"), 13u);
  // Creating a file does not create its parent folder.
  EXPECT_EQ(output.OpenUTF8("K:\\no folder\\out.bin"), 13u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Failed to open file '\\\\?\\K:\\missing.bin'",
                                                      "Failed to create file '\\\\?\\K:\\no folder\\out.bin'"}));
}

// Three spellings lead to the same file. The failing fourth shows in its message that no prefix
// was put in front.
TEST_F(KitStreamOpenUTF8, APathBeginningWithABackslashIsUsedAsItIs) {
  FileInputStream input;
  EXPECT_EQ(input.OpenUTF8("\\\\?\\K:\\data.bin"), 0u);
  EXPECT_EQ(input.OpenUTF8("\\??\\K:\\data.bin"), 0u);
  EXPECT_EQ(input.OpenUTF8("\\Device\\HarddiskVolume43\\data.bin"), 0u);
  EXPECT_EQ(input.OpenUTF8("\\??\\K:\\missing.bin"), 13u);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to open file '\\??\\K:\\missing.bin'"});
}

TEST_F(KitStreamOpenUTF8, ABareNameFailsWith13) {
  const auto before = std::filesystem::current_path();
  // Makes data.bin a name that a relative lookup would find, so the failure below comes from the
  // prefix. The current folder belongs to the whole process, hence the statuses are saved and the
  // folder restored before anything is checked.
  std::filesystem::current_path(folder.Path());
  FileInputStream input;
  const uint32_t inputStatus = input.OpenUTF8("data.bin");
  FileOutputStream output;
  const uint32_t outputStatus = output.OpenUTF8("new.bin");
  std::filesystem::current_path(before);
  EXPECT_EQ(inputStatus, 13u);
  EXPECT_EQ(outputStatus, 13u);
  EXPECT_FALSE(folder.Exists("new.bin"));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Failed to open file '\\\\?\\data.bin'",
                                                      "Failed to create file '\\\\?\\new.bin'"}));
}

TEST_F(KitStreamOpenUTF8, AHostPathOpensAsGiven) {
  FileInputStream input;
  EXPECT_EQ(input.OpenUTF8((folder / "data.bin").c_str()), 0u);
  FileOutputStream output;
  // The two bytes C3 A9 are one accented letter in UTF-8; the file must appear under that same
  // name on the host.
  EXPECT_EQ(output.OpenUTF8((folder / "caf\xC3\xA9.bin").c_str()), 0u);
  EXPECT_TRUE(folder.Exists("caf\xC3\xA9.bin"));
  EXPECT_EQ(input.OpenUTF8(""), 13u);
}
#endif

}  // namespace
}  // namespace Z::IO
