/*
 * Tests writing files through the output stream, from creation to flush, by reading the results
 * back from a temporary folder. A stream takes a file with Open or OpenUTF8, and until then its
 * operations answer 17. Failures of the system calls are provoked by closing the handle from
 * outside or by fault injection, then checked through the status and the captured log. The last
 * test covers the reference-counted form that the factory returns.
 */
#include "sdk/FileOutputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "sdk/ObjectBlock.h"
#include "sdk/QueryInterface.h"
#include "tests/sdk/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace Z::IO {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

struct KitFileOutputStream : ::testing::Test {
  TempFolder folder;
  ZTest::LogCapture log;
};

TEST_F(KitFileOutputStream, CreatesTheFileAnewAndWritesThrough) {
  // The old text is longer than the new one, so a file that was overwritten without being emptied
  // would still show its tail.
  folder.Write("out.bin", "old content that goes");
  FileOutputStream stream;
  ASSERT_EQ(stream.Open(Wide(folder / "out.bin").c_str()), 0u);
  EXPECT_TRUE(stream.IsOpen());
  EXPECT_NE(stream.GetHandle(), nullptr);
  uint64_t size = 99;
  ASSERT_EQ(stream.GetSize(size), 0u);
  EXPECT_EQ(size, 0u);
  uint64_t written = 0;
  ASSERT_EQ(stream.Write("hello", 5, written), 0u);
  EXPECT_EQ(written, 5u);
  // Unbuffered: the bytes are in the file before any flush.
  EXPECT_EQ(folder.Read("out.bin"), "hello");
  // Flush adds nothing to what a reader sees; it asks the system to bring the written bytes to the
  // disk.
  EXPECT_EQ(stream.Flush(), 0u);
  ASSERT_EQ(stream.GetSize(size), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(KitFileOutputStream, WritingNothingIs4) {
  FileOutputStream stream;
  ASSERT_EQ(stream.OpenUTF8((folder / "out.bin").c_str()), 0u);
  uint64_t written = 99;
  // Zero bytes are answered with 4, the status the input stream gives at its end, and the count is
  // reset from 99 to 0. A caller with an empty buffer must not take this for a failed write.
  EXPECT_EQ(stream.Write("x", 0, written), 4u);
  EXPECT_EQ(written, 0u);
}

TEST_F(KitFileOutputStream, WithoutAFileEveryOperationIs17) {
  FileOutputStream stream;
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_EQ(stream.GetHandle(), nullptr);
  uint64_t value = 0;
  EXPECT_EQ(stream.Write("x", 1, value), 17u);
  EXPECT_EQ(stream.GetSize(value), 17u);
  EXPECT_EQ(stream.Flush(), 17u);
}

TEST_F(KitFileOutputStream, AFailedCreateIsLogged13AndLeavesNoHandle) {
  // The parent folder does not exist, and Open does not make it.
  const std::string path = folder / "missing-folder/out.bin";
  FileOutputStream stream;
  EXPECT_EQ(stream.Open(Wide(path).c_str()), 13u);
  EXPECT_FALSE(stream.IsOpen());
  uint64_t written = 0;
  // The answer is 17 and not 13: after a failed create the stream counts as having no file, so the
  // write never reaches the system. It also adds no line to the log.
  EXPECT_EQ(stream.Write("x", 1, written), 17u);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed to create file '" + path + "'"});
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{1});
  EXPECT_EQ(log.Tags(), std::vector<std::string>{"IOFOS"});
}

TEST_F(KitFileOutputStream, OthersMayReadWriteAndDeleteTheOpenFile) {
  const std::u16string path = Wide(folder / "shared.bin");
  FileOutputStream stream;
  ASSERT_EQ(stream.Open(path.c_str()), 0u);
  // The second opener has to share writing as well, because the stream already holds the file for
  // writing. With a narrower mask the open would fail whatever the stream itself allows.
  const uint32_t all = Platform::kFileShareRead | Platform::kFileShareWrite | Platform::kFileShareDelete;
  Platform::HANDLE other = Platform::CreateFileW(path.c_str(), Platform::kGenericRead | Platform::kGenericWrite, all,
                                                 nullptr, Platform::kOpenExisting, 0, nullptr);
  ASSERT_NE(other, Platform::kInvalidHandleValue);
  Platform::CloseHandle(other);
  // The stream is still open at this point, so the deletion depends on its own sharing flags.
  EXPECT_TRUE(Platform::DeleteFileW(path.c_str()));
}

TEST_F(KitFileOutputStream, OpeningAgainClosesTheFirstFile) {
  const std::u16string first = Wide(folder / "first.bin");
  FileOutputStream stream;
  ASSERT_EQ(stream.Open(first.c_str()), 0u);
  // Opening again needs no close in between; the stream has to let go of the first handle itself,
  // or it would leak and keep first.bin in use.
  ASSERT_EQ(stream.Open(Wide(folder / "second.bin").c_str()), 0u);
  // Nobody holds the first file any more: a writer that shares nothing gets it.
  Platform::HANDLE alone =
      Platform::CreateFileW(first.c_str(), Platform::kGenericWrite, 0, nullptr, Platform::kOpenExisting, 0, nullptr);
  EXPECT_NE(alone, Platform::kInvalidHandleValue);
  if (alone != Platform::kInvalidHandleValue) Platform::CloseHandle(alone);
}

TEST_F(KitFileOutputStream, FailingSystemCallsGive13And23) {
  FileOutputStream stream;
  ASSERT_EQ(stream.Open(Wide(folder / "out.bin").c_str()), 0u);
  // The handle closed behind the stream's back, so that every call on it fails with 6.
  ASSERT_TRUE(Platform::CloseHandle(stream.GetHandle()));
  uint64_t value = 0;
  // A failed write returns 13 and is not logged, so the three failing calls leave only two lines.
  // Callers must check the status, since the log alone would hide a lost write.
  EXPECT_EQ(stream.Write("x", 1, value), 13u);
  EXPECT_EQ(stream.GetSize(value), 23u);
  EXPECT_EQ(stream.Flush(), 23u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"GetFileSizeEx failed with error 6",
                                                      "FlushFileBuffers failed with error 6"}));
  EXPECT_EQ(log.Tags(), (std::vector<std::string>{"IOFOS", "IOFOS"}));
}

// A save relies on the flush: bytes the disk did not take must not pass for stored.
TEST_F(KitFileOutputStream, AFailedFlushIsLogged23AndTheStreamStaysUsable) {
  FileOutputStream stream;
  ASSERT_EQ(stream.Open(Wide(folder / "out.bin").c_str()), 0u);
  uint64_t written = 0;
  ASSERT_EQ(stream.Write("kept", 4, written), 0u);
  // Makes the flush fail with error 31 while the handle stays valid, unlike the closed handle in
  // the test above.
  Platform::FileFaults::Fail(Platform::FileFaults::kFlushFileBuffers, Platform::kErrorGenFailure);
  EXPECT_EQ(stream.Flush(), 23u);
  Platform::FileFaults::Reset();
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"FlushFileBuffers failed with error 31"});
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{1});
  // The failed flush did not close the file, so a caller can try again on the same stream, and the
  // four bytes written earlier are still there.
  EXPECT_EQ(stream.Flush(), 0u);
  EXPECT_EQ(folder.Read("out.bin"), "kept");
}

TEST_F(KitFileOutputStream, TheFactoryCountsTheObjectUntilItsLastRelease) {
  const int32_t before = Z::LiveObjectBytes();
  IObject* object = FileOutputStream::Factory(nullptr);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetClassId(), "Z.IO.FileOutputStream");
  // Only growth is checked, so the test does not depend on the object's size.
  EXPECT_GT(Z::LiveObjectBytes(), before);
  IOutputStream* stream = Z::QueryInterface<IOutputStream>(object);
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(stream->GetInterfaceId(), "Z.IO.IOutputStream");
  EXPECT_FALSE(stream->IsOpen());
  // Drops the creator's reference first. The one taken by the query keeps the object alive, and
  // since both share one count, the release through the interface is the one that returns 0 and
  // frees the memory.
  object->Release();
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(Z::LiveObjectBytes(), before);
}

}  // namespace
}  // namespace Z::IO
