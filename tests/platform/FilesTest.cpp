/*
 * Tests the Windows-style file calls on files in a temporary folder: how they open, read, write,
 * share, rename and delete, and which last error each refusal leaves. Most tests open files
 * through Open, which wraps the handle in a File that closes it when the scope ends or another
 * File is assigned. Contents are prepared and checked through the temporary folder, apart from the
 * calls under test. The last test reaches a file through the Windows path forms of an emulated
 * volume.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileFaults.h"
#include "platform/LastError.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WindowsSkip.h"
#if !defined(_WIN32)
#  include "platform/emu/Text.h"
#  include "platform/emu/Volumes.h"
#endif

namespace Platform {
namespace {

using TestSupport::TempFolder;
using TestSupport::Wide;

// An open handle that closes itself.
struct File {
  HANDLE h = kInvalidHandleValue;
  File() = default;
  explicit File(HANDLE handle) : h(handle) {}
  // The source gives up its handle, so that only one of the two objects closes it.
  File(File&& o) noexcept : h(o.h) { o.h = kInvalidHandleValue; }
  // Swapping hands the old handle to the right-hand side, which closes it when it is destroyed.
  // The tests use this in `f = File()`, which closes f at the end of that statement.
  File& operator=(File&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~File() {
    if (h != kInvalidHandleValue) CloseHandle(h);
  }
  bool Ok() const { return h != kInvalidHandleValue; }
};

File Open(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
          uint32_t flags = kFileAttributeNormal) {
  const std::u16string wide = Wide(path);
  return File(CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr));
}

// A write counts as good only if the call succeeds and all bytes were taken.
bool Write(HANDLE h, const std::string& bytes) {
  uint32_t written = 0;
  return WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// Reads from the current position until a read succeeds with 0 bytes, which marks the end of the
// file. With the 7-byte buffer, 20 bytes arrive as 7, 7 and 6, followed by the empty read. A
// failed read ends the loop as well.
std::string ReadAll(HANDLE h) {
  std::string out;
  char buffer[7];  // small on purpose: reads come back in pieces
  uint32_t n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  TempFolder dir;
};

TEST_F(FilesTest, DispositionsOnMissingAndExistingFiles) {
  struct Case {
    uint32_t disposition;
    bool exists;
    uint32_t error;        // last error after the call (183 marks a reopened file)
    bool opened;
    const char* content;   // what the file holds afterwards ("-": no file)
  };
  // Pairs each disposition with a file that is absent and with one that holds "old". An existing
  // file is emptied by kCreateAlways and kTruncateExisting and keeps its content under the others,
  // and the two that may create or reuse a file report a reuse through the last error even though
  // they succeed.
  const Case cases[] = {
      {kCreateNew, false, 0, true, ""},
      {kCreateNew, true, kErrorFileExists, false, "old"},
      {kCreateAlways, false, 0, true, ""},
      {kCreateAlways, true, kErrorAlreadyExists, true, ""},
      {kOpenAlways, false, 0, true, ""},
      {kOpenAlways, true, kErrorAlreadyExists, true, "old"},
      {kOpenExisting, false, kErrorFileNotFound, false, "-"},
      {kOpenExisting, true, 0, true, "old"},
      {kTruncateExisting, false, kErrorFileNotFound, false, "-"},
      {kTruncateExisting, true, 0, true, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(index++);
    if (c.exists) dir.Write(name, "old");
    // A value that no case expects: where 0 is expected after a successful open, the call must
    // have set it itself.
    SetLastError(12345);
    File f = Open(dir / name, kGenericWrite, 0, c.disposition);
    EXPECT_EQ(f.Ok(), c.opened) << name;
    EXPECT_EQ(GetLastError(), c.error) << name;
    // Closes the file before its content is checked, as it was opened without any sharing.
    f = File();
    EXPECT_EQ(dir.Exists(name) ? dir.Read(name) : std::string("-"), c.content) << name;
  }
}

TEST_F(FilesTest, OpenErrorsCarryWindowsNumbers) {
  ZSDK_SKIP_ON_WINDOWS("Wine answers other errors than Windows for over-long names and paths through a file, and truncates without write access");
  dir.Write("present", "x");
  std::filesystem::create_directories(dir.Path() / "folder");
  struct Case {
    std::string path;
    uint32_t access;
    uint32_t disposition;
    uint32_t error;
  };
  // An absent last part gives file-not-found, while an absent folder on the way, or a file used as
  // a folder, gives path-not-found. Folders are refused without the backup flag. The last rows
  // need no absent file: a disposition of 0 is invalid, and so is truncation without write access.
  const Case cases[] = {
      {dir / "missing", kGenericRead, kOpenExisting, kErrorFileNotFound},
      {dir / "no/such/folder/file", kGenericRead, kOpenExisting, kErrorPathNotFound},
      {dir / "no/file", kGenericWrite, kCreateAlways, kErrorPathNotFound},
      {dir / "present/below", kGenericRead, kOpenExisting, kErrorPathNotFound},
      {dir / "folder", kGenericRead, kOpenExisting, kErrorAccessDenied},
      {dir / "folder", kGenericWrite, kOpenAlways, kErrorAccessDenied},
      {dir / std::string(300, 'n'), kGenericWrite, kCreateAlways, kErrorFilenameExcedRange},
      {dir / "present", kGenericRead, 0, kErrorInvalidParameter},
      {dir / "present", kGenericRead, kTruncateExisting, kErrorInvalidParameter},
      {"Q:\\nowhere\\file", kGenericRead, kOpenExisting, kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    File f = Open(c.path, c.access, kFileShareRead, c.disposition);
    EXPECT_FALSE(f.Ok()) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  SetLastError(0);
  EXPECT_EQ(CreateFileW(nullptr, kGenericRead, 0, nullptr, kOpenExisting, 0, nullptr), kInvalidHandleValue);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST_F(FilesTest, ReadOnlyFileRefusesWriters) {
  dir.Write("ro", "x");
  std::filesystem::permissions(dir.Path() / "ro", std::filesystem::perms::owner_read);
  // Some accounts, such as root, may write whatever the mode says, and then the refusal cannot be
  // tested. The probe opens for appending, so the content is left alone.
  if (std::ofstream(dir / "ro", std::ios::app)) GTEST_SKIP() << "running with rights that ignore modes";
  File f = Open(dir / "ro", kGenericWrite, 0, kOpenExisting);
  EXPECT_FALSE(f.Ok());
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  // The read-only attribute follows from the write permission removed above.
  EXPECT_EQ(GetFileAttributesW(Wide(dir / "ro").c_str()), kFileAttributeArchive | kFileAttributeReadonly);
}

TEST_F(FilesTest, DirectoriesOpenWithBackupSemantics) {
  // The flag makes the difference to the folder cases in the error table, which are refused
  // without it. The handle still gives no bytes to read.
  File f = Open(dir.Path().string(), kGenericRead, 7, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(f.Ok());
  char b;
  uint32_t n = 0;
  EXPECT_FALSE(ReadFile(f.h, &b, 1, &n, nullptr));
}

TEST_F(FilesTest, AppendWritesAtTheEndWhateverThePosition) {
  dir.Write("log", "abc");
  {
    File f = Open(dir / "log", kFileAppendData, kFileShareRead, kOpenAlways);
    ASSERT_TRUE(f.Ok());
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    // Moves to the start, and yet "de" lands behind "abc": with append access the position does
    // not decide where a write goes.
    EXPECT_TRUE(SetFilePointerEx(f.h, 0, nullptr, kFileBegin));
    EXPECT_TRUE(Write(f.h, "de"));
    char b;
    uint32_t n = 0;
    EXPECT_FALSE(ReadFile(f.h, &b, 1, &n, nullptr));  // append-only access cannot read
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  }
  EXPECT_EQ(dir.Read("log"), "abcde");
  {
    // kCreateAlways empties the file first, so nothing of the five earlier bytes is left behind
    // the two new ones.
    File f = Open(dir / "log", kGenericWrite, kFileShareRead, kCreateAlways);
    ASSERT_TRUE(f.Ok());
    EXPECT_TRUE(Write(f.h, "xy"));
  }
  EXPECT_EQ(dir.Read("log"), "xy");
}

TEST_F(FilesTest, ReadsComeInPiecesAndEndWithZeroBytes) {
  dir.Write("data", "0123456789abcdefghij");
  File f = Open(dir / "data", kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting);
  ASSERT_TRUE(f.Ok());
  int64_t size = -1;
  ASSERT_TRUE(GetFileSizeEx(f.h, &size));
  EXPECT_EQ(size, 20);
  EXPECT_EQ(ReadAll(f.h), "0123456789abcdefghij");
  char b[4];
  // Starts at 99 to show that a read at the end of the file succeeds and sets the count to 0.
  uint32_t n = 99;
  EXPECT_TRUE(ReadFile(f.h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ReadFile(f.h, b, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);

  int64_t pos = -1;
  // Four bytes back from the end of a 20-byte file is position 16.
  EXPECT_TRUE(SetFilePointerEx(f.h, -4, &pos, kFileEnd));
  EXPECT_EQ(pos, 16);
  EXPECT_TRUE(ReadFile(f.h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "ghij");
  EXPECT_TRUE(SetFilePointerEx(f.h, 100, &pos, kFileBegin));  // past the end is allowed
  EXPECT_EQ(pos, 100);
  EXPECT_TRUE(ReadFile(f.h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // 100 - 101 would be -1, which is refused; the next call shows that the position is still 100.
  EXPECT_FALSE(SetFilePointerEx(f.h, -101, &pos, kFileCurrent));
  EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
  EXPECT_TRUE(SetFilePointerEx(f.h, 0, &pos, kFileCurrent));
  EXPECT_EQ(pos, 100);
  // 7 is none of the three starting points.
  EXPECT_FALSE(SetFilePointerEx(f.h, 0, &pos, 7));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(WriteFile(f.h, "x", 1, &n, nullptr));  // opened for reading only
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  // Flushing needs write access too, which this handle lacks.
  EXPECT_FALSE(FlushFileBuffers(f.h));
}

TEST_F(FilesTest, CallsOnClosedOrForeignHandlesGiveInvalidHandle) {
  File f = Open(dir / "x", kGenericWrite, 0, kCreateAlways);
  ASSERT_TRUE(f.Ok());
  // Keeps the handle's value past its closing, so the calls below meet a handle that was once
  // valid.
  const HANDLE stale = f.h;
  f = File();
  char b;
  uint32_t n = 0;
  int64_t size;
  // The error is cleared before each call, so the number found afterwards comes from that call and
  // not from the one before.
  SetLastError(0);
  EXPECT_FALSE(ReadFile(stale, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(stale, &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  SetLastError(0);
  EXPECT_FALSE(GetFileSizeEx(kInvalidHandleValue, &size));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  SetLastError(0);
  EXPECT_FALSE(FlushFileBuffers(nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // A second close of the same handle is refused rather than ignored.
  EXPECT_FALSE(CloseHandle(stale));
}

TEST_F(FilesTest, ShareModesHoldAmongOwnHandles) {
  struct Case {
    uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  };
  const uint32_t rw = kFileShareRead | kFileShareWrite;
  // Both sides must agree: the first handle has to share what the second wants to do, and the
  // second has to share what the first already does. In the second row the reader is allowed by
  // the writer, but it does not share writing itself and is refused.
  const Case cases[] = {
      // The log output lets others read only.
      {kGenericWrite, kFileShareRead, kGenericRead, rw, true},
      {kGenericWrite, kFileShareRead, kGenericRead, kFileShareRead, false},  // it writes
      {kGenericWrite, kFileShareRead, kFileAppendData, rw, false},
      {kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, true},
      {kGenericRead, 0, kGenericRead, 7, false},
      {kGenericRead, 7, kGenericWrite, 7, true},
      {kGenericWrite, 7, kGenericWrite, 7, true},
      {kFileReadAttributes, 0, kGenericWrite, 0, true},  // no data access, no conflict
  };
  for (const Case& c : cases) {
    // Both handles of the previous round are closed by now, since they end with the loop body, so
    // the file can be written anew.
    dir.Write("shared", "content");
    File first = Open(dir / "shared", c.firstAccess, c.firstShare, kOpenExisting);
    ASSERT_TRUE(first.Ok());
    SetLastError(0);
    File second = Open(dir / "shared", c.secondAccess, c.secondShare, kOpenExisting);
    EXPECT_EQ(second.Ok(), c.secondOpens) << c.firstAccess << "/" << c.firstShare << " then "
                                          << c.secondAccess << "/" << c.secondShare;
    if (!c.secondOpens) {
      EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    }
  }
}

TEST_F(FilesTest, RefusedOpenLeavesTheFileAloneAndCloseLiftsTheRefusal) {
  dir.Write("keep", "precious");
  File holder = Open(dir / "keep", kGenericRead, kFileShareRead, kOpenExisting);
  ASSERT_TRUE(holder.Ok());
  // This disposition would empty the file, so the sharing check has to come first; the content
  // read below shows that it does.
  File writer = Open(dir / "keep", kGenericWrite, kFileShareRead, kCreateAlways);
  EXPECT_FALSE(writer.Ok());
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  EXPECT_EQ(dir.Read("keep"), "precious");
  // Deleting and renaming both need every open handle to share deletion, and the holder shares
  // reading only.
  EXPECT_FALSE(DeleteFileW(Wide(dir / "keep").c_str()));
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  EXPECT_FALSE(MoveFileExW(Wide(dir / "keep").c_str(), Wide(dir / "moved").c_str(), 0));
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  holder = File();
  writer = Open(dir / "keep", kGenericWrite, kFileShareRead, kCreateAlways);
  EXPECT_TRUE(writer.Ok());
}

TEST_F(FilesTest, DeleteSharingAllowsDeleteOfOpenFile) {
  ZSDK_SKIP_ON_WINDOWS("Wine keeps a deleted file visible while a handle holds it open, as Windows did before its POSIX-style delete");
  dir.Write("temp", "x");
  // Sharing mode 7 includes deletion, which is what lets the file go while f is still open.
  File f = Open(dir / "temp", kGenericRead, 7, kOpenExisting);
  ASSERT_TRUE(f.Ok());
  EXPECT_TRUE(DeleteFileW(Wide(dir / "temp").c_str()));
  EXPECT_FALSE(dir.Exists("temp"));
  SetLastError(0);
  // The name is gone at once, although the handle still exists.
  EXPECT_FALSE(DeleteFileW(Wide(dir / "temp").c_str()));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(DeleteFileW(Wide(dir / "gone/temp").c_str()));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_FALSE(DeleteFileW(Wide(dir.Path().string()).c_str()));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST_F(FilesTest, RotationReplacesAnOlderFile) {
  dir.Write("zsdk.log", "new lines");
  dir.Write("zsdk.log.old", "older lines");
  const std::u16string live = Wide(dir / "zsdk.log"), old = Wide(dir / "zsdk.log.old");
  // Without the replace flag an existing target stops the move, and the target keeps its content.
  EXPECT_FALSE(MoveFileExW(live.c_str(), old.c_str(), kMoveFileWriteThrough));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_EQ(dir.Read("zsdk.log.old"), "older lines");
  ASSERT_TRUE(MoveFileExW(live.c_str(), old.c_str(), kMoveFileReplaceExisting | kMoveFileWriteThrough));
  EXPECT_FALSE(dir.Exists("zsdk.log"));
  EXPECT_EQ(dir.Read("zsdk.log.old"), "new lines");
  // 9 is the same pair of flags as in the call above, replace and write-through. The source was
  // moved away by that call, so this one finds nothing.
  EXPECT_FALSE(MoveFileExW(live.c_str(), old.c_str(), 9));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(MoveFileExW(old.c_str(), Wide(dir / "none/x").c_str(), 9));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
}

// A save renames its temporary file over the target while it still holds it open.
TEST_F(FilesTest, AnOpenFileThatSharesDeletionCanBeRenamedOverAnother) {
  dir.Write("target", "old");
  const std::u16string temporary = Wide(dir / "target.tmp"), target = Wide(dir / "target");
  {
    // This handle does not share deletion, so the rename is refused while it is open.
    File held = Open(dir / "target.tmp", kGenericWrite, kFileShareRead, kCreateAlways);
    ASSERT_TRUE(Write(held.h, "new"));
    EXPECT_FALSE(MoveFileExW(temporary.c_str(), target.c_str(), kMoveFileReplaceExisting));
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  }
  // Opened without truncation, so the "new" written in the block above is still there to be moved.
  File held = Open(dir / "target.tmp", kGenericWrite, kFileShareRead | kFileShareDelete, kOpenExisting);
  ASSERT_TRUE(MoveFileExW(temporary.c_str(), target.c_str(), kMoveFileReplaceExisting | kMoveFileWriteThrough));
  EXPECT_EQ(dir.Read("target"), "new");
  EXPECT_FALSE(dir.Exists("target.tmp"));
}

// Planned faults are held outside the fixture and would otherwise carry over into later tests.
struct FileFaultsTest : FilesTest {
  void TearDown() override { FileFaults::Reset(); }
};

TEST_F(FileFaultsTest, ChosenWritesAndFlushesFailWithTheGivenError) {
  File f = Open(dir / "f", kGenericWrite, kFileShareRead, kCreateAlways);  // read back below while open
  ASSERT_TRUE(f.Ok());
  // Lets 1 write pass and then fails 2: "a" is written, both attempts at "b" fail, and "c" is
  // written again, so the file holds "ac".
  FileFaults::Fail(FileFaults::kWriteFile, kErrorDiskFull, 1, 2);
  // Without counts the first flush fails and the second works, which makes 3 injected faults
  // together with the two writes.
  FileFaults::Fail(FileFaults::kFlushFileBuffers, kErrorGenFailure);
  EXPECT_TRUE(Write(f.h, "a"));
  uint32_t written = 99;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(WriteFile(f.h, "b", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), kErrorDiskFull);
    EXPECT_EQ(written, 0u);
  }
  EXPECT_TRUE(Write(f.h, "c"));
  EXPECT_FALSE(FlushFileBuffers(f.h));
  EXPECT_EQ(GetLastError(), kErrorGenFailure);
  EXPECT_TRUE(FlushFileBuffers(f.h));
  EXPECT_EQ(FileFaults::Injected(), 3u);
  EXPECT_EQ(dir.Read("f"), "ac");

  // Five failures are planned and then dropped by Reset, which also sets the count of injected
  // faults back to 0.
  FileFaults::Fail(FileFaults::kWriteFile, kErrorDiskFull, 0, 5);
  FileFaults::Reset();
  EXPECT_TRUE(Write(f.h, "d"));
  EXPECT_EQ(FileFaults::Injected(), 0u);
}

TEST_F(FilesTest, AttributesAndFolders) {
  const std::u16string sub = Wide(dir / "sub");
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), kInvalidFileAttributes);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), kFileAttributeDirectory);
  EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  // One folder is made at a time: with "a" absent, "a/b" cannot be created.
  EXPECT_FALSE(CreateDirectoryW(Wide(dir / "a/b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  dir.Write("sub/f", "1");
  EXPECT_EQ(GetFileAttributesW(Wide(dir / "sub/f").c_str()), kFileAttributeArchive);
  // A folder has to be empty before it can be removed, so its file is deleted first.
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
  EXPECT_TRUE(DeleteFileW(Wide(dir / "sub/f").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(sub.c_str()));
}

}  // namespace
}  // namespace Platform

namespace Platform {
namespace {

#if !defined(_WIN32)  // drives the emulated kernel of the Linux backend
// Windows forms of a path reach the host file through the volume namespace.
TEST(FilesOnVolumes, WindowsFormsOpenTheBackingFile) {
  TestSupport::TempFolder dir;
  dir.Write("Data/p.json", "{}");
  Emu::VolumeConfig c;
  c.deviceName = u"\\Device\\HarddiskVolume3";
  c.driveLetter = u'C';
  c.guid = u"{00000000-0000-0000-0000-000000000001}";
  c.hostFolder = dir.Path().string();
  ASSERT_EQ(Emu::Volumes::Instance().Add(c), 0u);
  // Each form leads to the one host file Data/p.json, in spite of the differing case and slashes.
  // In the last form the second ".." is already at the root and stays there, so the path still
  // ends at Data\p.json.
  const char16_t* opened[] = {
      u"C:\\data\\P.JSON",
      u"c:/Data/p.json",
      u"\\\\?\\C:\\Data\\p.json",
      u"\\??\\C:\\DATA\\p.json",
      u"\\Device\\HarddiskVolume3\\data\\p.json",
      u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\Data\\p.json",
      u"C:\\Data\\..\\..\\Data\\.\\p.json",
  };
  for (const char16_t* path : opened) {
    HANDLE h = CreateFileW(path, kGenericRead, 7, nullptr, kOpenExisting, 0, nullptr);
    EXPECT_NE(h, kInvalidHandleValue) << Emu::ToUtf8(path);
    EXPECT_EQ(ReadAll(h), "{}");
    CloseHandle(h);
  }
  struct Refused {
    const char16_t* path;
    uint32_t error;
  };
  const Refused refused[] = {
      {u"\\\\?\\p.json", kErrorInvalidName},         // a bare name behind the prefix
      {u"D:\\Data\\p.json", kErrorPathNotFound},     // no such volume
      {u"C:\\Data\\missing.json", kErrorFileNotFound},
      {u"C:\\Nothing\\p.json", kErrorPathNotFound},
      {u"C:\\Data\\p?.json", kErrorInvalidName},
      {u"\\\\server\\share\\p.json", kErrorBadNetpath},
  };
  for (const Refused& r : refused) {
    SetLastError(0);
    EXPECT_EQ(CreateFileW(r.path, kGenericRead, 7, nullptr, kOpenExisting, 0, nullptr), kInvalidHandleValue);
    EXPECT_EQ(GetLastError(), r.error) << Emu::ToUtf8(r.path);
  }
  // A new file keeps the spelling it was given inside the folder that matched.
  HANDLE h = CreateFileW(u"C:\\DATA\\New.txt", kGenericWrite, 0, nullptr, kCreateNew, 0, nullptr);
  ASSERT_NE(h, kInvalidHandleValue);
  CloseHandle(h);
  // DATA matched the existing folder Data, so the file went there and no second folder was made.
  EXPECT_TRUE(dir.Exists("Data/New.txt"));
  // Takes the volume out of the namespace, which outlives this test, before its backing folder
  // goes.
  EXPECT_TRUE(Emu::Volumes::Instance().Remove(c.deviceName));
}
#endif

}  // namespace
}  // namespace Platform
